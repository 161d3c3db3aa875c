// The agent-side entry for presentations: checks the link state, opens the
// stored credential and signs a fresh presentation with the agent's key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "crypto/sm2.h"
#include "identity/state.h"
#include "storage/agent_store.h"

namespace norvalith::identity {

struct VPResult {
  std::string VpSdJwt;
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  json::Record ToJSON() const { return {{"vp_sd_jwt", VpSdJwt}, {"expires_at", ExpiresAt}}; }
};

// A UTC RFC 3339 text with whole seconds and "Z".
std::string FormatRFC3339UTC(std::int64_t unix_seconds);

class VPService {
 public:
  explicit VPService(StateManager* state_mgr) : StateMgr(state_mgr) {}

  // A new presentation for `aud`, valid `expires_in` seconds (0: 300), with
  // the three default claims and the requested ones disclosed.
  Result<VPResult> GenerateVP(const std::string& agent_id, const std::string& aud, std::int64_t expires_in,
                              const std::vector<std::string>& claims, const crypto::PrivateKey& key,
                              const storage::AgentStore& store) const;

  StateManager* StateMgr;
};

}  // namespace norvalith::identity
