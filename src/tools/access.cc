// How handlers reach their agent, and the gates by link state.
#include <thread>

#include "crypto/sealed.h"
#include "identity/status.h"
#include "identity/tasks.h"
#include "logger/logger.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace norvalith::tools {
namespace {

// Only network failures count as transient: checkVCStatus retries them, and requireLinked lets
// them through.
bool IsNetworkError(const Error& e) { return e.kind() == RemoteKind::kNetwork; }

}  // namespace

// Builds a new store handle for the agent under DataDir on every call; no handle is kept between
// calls.
storage::AgentStore ToolRegistry::storeForAgent(const std::string& agent_id) const {
  return storage::NewPerAgentStore(agent_id, DataDir);
}

// Returns the registry's own AgentID with its store. A failed directory creation is only logged,
// so the handler still runs.
std::pair<std::string, storage::AgentStore> ToolRegistry::prepareStore() const {
  storage::AgentStore store = storeForAgent(AgentID);
  if (auto st = store.EnsureDir(); !st) {
    // Reported later, by the first read or write that needs the directory.
    logger::Warn("prepareStore: ensure dir failed: agent={} err={}", AgentID, st.error());
  }
  return {AgentID, std::move(store)};
}

Result<crypto::PrivateKey> ToolRegistry::loadPrivKey(const storage::AgentStore& store) const {
  auto serialized = store.LoadPrivateKey();
  if (!serialized) return std::unexpected(serialized.error());
  auto key = crypto::DeserializePrivateKey(*serialized);
  // The serialized key text is wiped right after deserializing, whether or not deserializing
  // succeeded.
  crypto::Wipe(*serialized);
  return key;
}

std::pair<std::string, std::string> ToolRegistry::agentIdentity(const storage::AgentStore& store) const {
  return identity::ExtractAgentIdentity(store);
}

// A not-found error means the agent has no codes and is not logged. Any other load failure is
// logged, and both cases give an empty list, so callers cannot tell them apart.
std::vector<std::string> ToolRegistry::listStoredAgentCodes(const std::string& agent_id) const {
  auto codes = storeForAgent(agent_id).LoadAgentCodes();
  if (!codes) {
    if (!codes.error().not_found()) {
      logger::Warn("list agent codes: load failed (returning empty): agent={} err={}", agent_id, codes.error());
    }
    return {};
  }
  return std::move(*codes);
}

// Decodes the JWT payload of the text before the first '~', or of all of it when there is no '~',
// and returns its string id member. Any failure gives an empty string.
std::string ToolRegistry::extractVCID(std::string_view credential) {
  auto payload = vc::DecodeJWTPayload(credential.substr(0, credential.find('~')));
  if (!payload || !payload->is_object()) return "";
  auto id = payload->find("id");
  return id != payload->end() && id->is_string() ? id->get<std::string>() : "";
}

// Succeeds when the agent's current state equals one of the allowed states; an empty list always
// fails.
Status ToolRegistry::checkState(const std::string& agent_id, std::initializer_list<std::string_view> allowed) const {
  const identity::State current = StateMgr->CurrentState(agent_id);
  for (std::string_view s : allowed) {
    if (current == s) return {};
  }
  return Fail("state conflict: current state is {}, tool not available", current);
}

// Yields true when the stored credential is revoked. The private key is loaded only to decrypt the
// credential and is wiped right after. A cached status for the credential id answers without any
// relay call.
Result<bool> ToolRegistry::checkVCStatus(const storage::AgentStore& store) const {
  auto serialized = store.LoadPrivateKey();
  if (!serialized) return Wrapf("load private key for vc status check", serialized.error());
  auto credential = store.LoadEncryptedVC(*serialized);
  crypto::Wipe(*serialized);
  if (!credential) return Wrapf("load vc for vc status check", credential.error());
  const std::string vc_id = extractVCID(*credential);
  if (vc_id.empty()) return Fail("vc id not found in stored vc");

  if (auto [revoked, found] = StateMgr->GetCachedVCStatus(vc_id); found) return revoked;

  // At most three relay calls, with sleeps of 100 ms and then 200 ms between them. Only network
  // errors are retried; any other error returns at once.
  constexpr int kAttempts = 3;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto status = RelayCli->GetVCStatus(vc_id);
    if (status) {
      // Any nonzero status counts as revoked, and the answer is cached before it is returned.
      const bool revoked = *status != 0;
      StateMgr->CacheVCStatus(vc_id, revoked);
      return revoked;
    }
    if (!IsNetworkError(status.error())) return std::unexpected(status.error());
    last = status.error();
    if (attempt < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
  // Reached only when all three attempts failed with network errors; the last of them is wrapped
  // with the attempt count.
  return Wrapf(fmt::format("vc status check failed after {} attempts", kAttempts), last);
}

// Passes only for a linked agent whose credential is not revoked. A revoked credential is cleaned
// up locally through HandleRevocationDetected, and the call still fails.
Status ToolRegistry::requireLinked(const std::string& agent_id, const storage::AgentStore& store,
                                   std::string_view tool_name) const {
  // The state check comes first, so an agent that is not linked never causes a relay call.
  if (auto st = checkState(agent_id, {identity::kLinked}); !st) return st;
  auto revoked = checkVCStatus(store);
  if (!revoked) {
    if (IsNetworkError(revoked.error())) {
      // An unreachable relay must not lock the agent out of its own
      // credential; a definite answer from it is never overridden.
      logger::Error("SECURITY: requireLinked fail-open on network error: agent={} tool={} err={}", agent_id,
                    tool_name, revoked.error());
      return {};
    }
    logger::Error("requireLinked fail-closed: agent={} tool={} err={}", agent_id, tool_name, revoked.error());
    return Wrapf("cannot verify vc status", revoked.error());
  }
  if (!*revoked) return {};
  logger::Warn("requireLinked: vc is revoked: agent={} tool={}", agent_id, tool_name);
  // Cleanup runs with the reason vc_status_check. If cleanup fails, its error is returned instead
  // of the re-link message.
  if (auto st = identity::HandleRevocationDetected(*StateMgr, agent_id, store, "vc_status_check"); !st) {
    return Wrapf("vc has been revoked but cleanup failed", st.error());
  }
  return Fail("vc has been revoked, local data cleaned. Re-link with identity_link");
}

// Returns nothing when the agent is loaded, otherwise the error result for the handler to return
// as is. gateLinked and gateState follow the same pattern with their own checks.
std::optional<mcp::CallToolResult> ToolRegistry::loadAgent(std::string_view tool, const std::string& agent_id,
                                                           const storage::AgentStore& store,
                                                           std::string_view label) const {
  auto st = ensureAgentLoaded(agent_id, store);
  if (st) return std::nullopt;
  logger::Error("{} load failed: id={} err={}", tool, agent_id, st.error());
  return errorResult(label, st.error().message());
}

std::optional<mcp::CallToolResult> ToolRegistry::gateLinked(std::string_view tool, const std::string& agent_id,
                                                            const storage::AgentStore& store,
                                                            std::string_view label) const {
  auto st = requireLinked(agent_id, store, tool);
  if (st) return std::nullopt;
  logger::Warn("{} not linked: id={} err={}", tool, agent_id, st.error());
  return errorResult(label, st.error().message());
}

std::optional<mcp::CallToolResult> ToolRegistry::gateState(std::string_view tool, const std::string& agent_id,
                                                           std::initializer_list<std::string_view> allowed,
                                                           std::string_view label) const {
  auto st = checkState(agent_id, allowed);
  if (st) return std::nullopt;
  logger::Warn("{} state not allowed: id={} err={}", tool, agent_id, st.error());
  return errorResult(label, st.error().message());
}

}  // namespace norvalith::tools
