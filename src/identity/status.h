// The body of the status result: the agent's link state and what its
// credential (linked) or its pending bind (pending) says.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "identity/notification.h"
#include "identity/state.h"
#include "storage/agent_store.h"

namespace norvalith::identity {

inline constexpr std::string_view kPlatformName = "澜序数字凭证公共服务平台";

struct StatusResult {
  std::string Status;
  std::string AgentName, AgentDomain, AgentPubkey, Fingerprint;
  std::int64_t ExpiresIn = 0;
  std::string VCID, LinkedPerson, Issuer, IssuerName, VCExpiry;
  std::vector<Notification> Notifications;
  bool UpdateAvailable = false;
  std::string CurrentVersion, LatestVersion;

  // "status" always; every other member only when not empty, zero or false.
  json::Record ToJSON() const;
};

// (agent name, agent domain) from the stored credential; both empty when the
// key or credential is missing or unreadable, or neither is named.
std::pair<std::string, std::string> ExtractAgentIdentity(const storage::AgentStore& store);

class StatusService {
 public:
  explicit StatusService(StateManager* state_mgr) : StateMgr(state_mgr) {}
  // Never fails; what cannot be read is left out.
  StatusResult Status(const std::string& agent_id, const storage::AgentStore& store) const;

  StateManager* StateMgr;
};

}  // namespace norvalith::identity
