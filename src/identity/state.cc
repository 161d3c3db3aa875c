/*
 * Keeps each agent's link state in memory under one reader-writer lock and moves it only along the
 * fixed transition table. Alongside it, the class holds each agent's registered background task
 * and a per-credential revocation cache whose entries live sixty seconds. Readers take a shared
 * lock and report "unlinked" or empty for agents never seen. Writers take the exclusive lock and
 * create the record on first use. ForceState and InsertIfAbsent are the only paths that bypass the
 * table.
 */
#include "identity/state.h"

#include <mutex>

namespace norvalith::identity {
namespace {

struct Row {
  std::string_view from, event, to;
};
// Each row is one allowed move, and any (from, event) pair not listed is rejected. For example
// ("pending", "timeout") gives "unlinked", while ("linked", "timeout") has no row.
constexpr Row kTable[] = {
    {"unlinked", "link_started", "pending"}, {"pending", "vc_received", "linked"},
    {"pending", "user_cancel", "unlinked"},  {"pending", "timeout", "unlinked"},
    {"linked", "revoked", "revoked"},        {"revoked", "link_started", "pending"},
};

}  // namespace

Result<State> ValidTransition(std::string_view from, std::string_view event) {
  // known records whether the state is a source in any row. So "bogus" gets "unknown state", while
  // a listed state with an unlisted event gets "invalid transition".
  bool known = false;
  for (const auto& row : kTable) {
    if (row.from != from) continue;
    known = true;
    if (row.event == event) return State(row.to);
  }
  if (!known) return Fail("unknown state: {}", from);
  return Fail("invalid transition: {} -({})-> ?", from, event);
}

StateManager::StateManager(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point StateManager::Now() const {
  // An empty clock falls back to the system clock.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

AgentState StateManager::GetOrCreate(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  // Returns a copy taken under the lock, so later changes to the record do not show in it.
  auto [it, inserted] = states_.try_emplace(agent_id, AgentState{agent_id, kUnlinked, ""});
  return it->second;
}

State StateManager::CurrentState(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(agent_id);
  return it == states_.end() ? kUnlinked : it->second.state;
}

Status StateManager::Transition(const std::string& agent_id, std::string_view event) {
  std::unique_lock lock(mu_);
  // An agent with no record is first created as unlinked, and the record stays even if the event
  // is then rejected.
  auto [it, inserted] = states_.try_emplace(agent_id, AgentState{agent_id, kUnlinked, ""});
  auto next = ValidTransition(it->second.state, event);
  if (!next) return std::unexpected(next.error());
  it->second.state = *next;
  return {};
}

void StateManager::ForceState(const std::string& agent_id, const State& state) {
  std::unique_lock lock(mu_);
  // Bypasses the transition table: a new record starts in the given state, not in unlinked.
  auto [it, inserted] = states_.try_emplace(agent_id, AgentState{agent_id, state, ""});
  it->second.state = state;
}

void StateManager::SetAgentInfo(const std::string& agent_id, const std::string& pubkey_text) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = states_.try_emplace(agent_id, AgentState{agent_id, kUnlinked, ""});
  it->second.AgentPubkey = pubkey_text;
}

std::string StateManager::GetAgentInfo(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(agent_id);
  return it == states_.end() ? "" : it->second.AgentPubkey;
}

std::vector<std::string> StateManager::AllAgents() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : states_) out.push_back(id);
  return out;
}

bool StateManager::HasRecord(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  return states_.contains(agent_id);
}

std::shared_ptr<Task> StateManager::GetTask(const std::string& agent_id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(agent_id);
  return it == tasks_.end() ? nullptr : it->second;
}

void StateManager::SetTask(const std::string& agent_id, std::shared_ptr<Task> task) {
  std::unique_lock lock(mu_);
  auto& slot = tasks_[agent_id];
  // Stop runs while the exclusive lock is held, which is why Task::Stop must only signal and
  // return.
  if (slot) slot->Stop();
  slot = std::move(task);
}

void StateManager::RemoveTask(const std::string& agent_id) {
  std::unique_lock lock(mu_);
  tasks_.erase(agent_id);
}

void StateManager::RemoveTaskIf(const std::string& agent_id, const Task* task) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(agent_id);
  if (it != tasks_.end() && it->second.get() == task) tasks_.erase(it);
}

void StateManager::CacheVCStatus(const std::string& vc_id, bool revoked) {
  std::unique_lock lock(mu_);
  // Caching the same id again resets both the value and the expiry, to now plus 60 s.
  vc_status_cache_[vc_id] = CacheEntry{revoked, Now() + kVCStatusTTL};
}

std::pair<bool, bool> StateManager::GetCachedVCStatus(const std::string& vc_id) const {
  std::shared_lock lock(mu_);
  auto it = vc_status_cache_.find(vc_id);
  // The test is strictly after expiry, so a lookup at exactly the expiry still finds the entry. A
  // miss and an expired entry both return (false, false).
  if (it == vc_status_cache_.end() || Now() > it->second.expires_at) return {false, false};
  return {it->second.revoked, true};
}

bool StateManager::InsertIfAbsent(const AgentState& probed) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing record untouched, so a concurrent writer's state wins over the
  // probed one.
  return states_.try_emplace(probed.AgentID, probed).second;
}

}  // namespace norvalith::identity
