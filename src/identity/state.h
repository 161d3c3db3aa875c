// Per-agent link states, the background task registered for each agent, and
// a short-lived cache of credential revocation checks. Memory only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norvalith::identity {

using State = std::string;
using Event = std::string;

inline const State kUnlinked = "unlinked";
inline const State kPending = "pending";
inline const State kLinked = "linked";
inline const State kRevoked = "revoked";

inline const Event kLinkStarted = "link_started";
inline const Event kVCReceived = "vc_received";
inline const Event kUserCancel = "user_cancel";
inline const Event kTimeout = "timeout";
inline const Event kEventRevoked = "revoked";

// The next state for (from, event), or "unknown state: ..." /
// "invalid transition: from -(event)-> ?".
Result<State> ValidTransition(std::string_view from, std::string_view event);

struct AgentState {
  std::string AgentID;
  State state = kUnlinked;
  std::string AgentPubkey;
};

// A background task. Stop only signals and returns at once: it is called
// under the manager's lock.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Stop() = 0;
};

class StateManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit StateManager(Clock clock = {});

  AgentState GetOrCreate(const std::string& agent_id);
  State CurrentState(const std::string& agent_id) const;
  Status Transition(const std::string& agent_id, std::string_view event);
  void ForceState(const std::string& agent_id, const State& state);
  void SetAgentInfo(const std::string& agent_id, const std::string& pubkey_text);
  std::string GetAgentInfo(const std::string& agent_id) const;
  std::vector<std::string> AllAgents() const;
  bool HasRecord(const std::string& agent_id) const;

  std::shared_ptr<Task> GetTask(const std::string& agent_id) const;
  // Stops the registered task, if any, then registers `task`.
  void SetTask(const std::string& agent_id, std::shared_ptr<Task> task);
  // Removes the registration without stopping the task.
  void RemoveTask(const std::string& agent_id);
  // Removes the registration only while it still holds `task`, so a task
  // that ends late never unregisters its successor.
  void RemoveTaskIf(const std::string& agent_id, const Task* task);

  void CacheVCStatus(const std::string& vc_id, bool revoked);
  // (revoked, found): found while now is not after the entry's expiry.
  std::pair<bool, bool> GetCachedVCStatus(const std::string& vc_id) const;

  // Inserts the probed record unless another caller got there first; true
  // when it did. Used by the disk probe, which works unlocked.
  bool InsertIfAbsent(const AgentState& probed);

  static constexpr std::chrono::seconds kVCStatusTTL{60};

 private:
  struct CacheEntry {
    bool revoked = false;
    std::chrono::system_clock::time_point expires_at;
  };
  std::chrono::system_clock::time_point Now() const;

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentState> states_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  std::map<std::string, CacheEntry> vc_status_cache_;
};

}  // namespace norvalith::identity
