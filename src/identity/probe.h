// Working out an agent's link state from its directory, the first time this
// process sees the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "crypto/sm2.h"
#include "identity/link.h"
#include "identity/state.h"
#include "storage/agent_store.h"
#include "vc/sdjwt.h"

namespace norvalith::identity {

struct DiskProbeResult {
  std::string AgentPubkey;
  crypto::PrivateKey AgentPrivKey;
  vc::VCAgentClaims VCAgentClaims;
  std::string Nonce;
  std::int64_t ExpiresAt = 0;
  CompletionCallback OnSuccess;  // pending only
  bool Expired = false;
};

struct ProbeOutcome {
  State state;
  std::optional<DiskProbeResult> result;
};

// Never fails: files that do not fit together are deleted (never the key)
// and a state is answered.
ProbeOutcome ProbeDiskState(const storage::AgentStore& store, const vc::IssuerKeyMap& issuer_keys);

// Probes an agent not yet in memory and records its state. No result when
// the agent was already known or another caller recorded it first.
Result<std::optional<DiskProbeResult>> LoadFromDisk(StateManager& state_mgr, const std::string& agent_id,
                                                    const storage::AgentStore& store,
                                                    const vc::IssuerKeyMap& issuer_keys);

}  // namespace norvalith::identity
