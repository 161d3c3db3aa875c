/*
 * Derives an agent's state from its files in a fixed order. A readable pending record is loaded
 * first. A stored credential then wins as linked; otherwise the pending record gives pending, then
 * the revoked marker gives revoked, and anything else is unlinked. Files that fail to load or do
 * not fit together are removed through cleanupOrWarn. LoadFromDisk records the outcome in the
 * StateManager only when no record exists yet.
 */
#include "identity/probe.h"

#include <ctime>

#include "crypto/sealed.h"
#include "identity/claim.h"
#include "logger/logger.h"

namespace norvalith::identity {
namespace {

constexpr std::string_view kPendingFile = "pending request";
constexpr std::string_view kVC = "encrypted vc";

}  // namespace

ProbeOutcome ProbeDiskState(const storage::AgentStore& store, const vc::IssuerKeyMap& issuer_keys) {
  const auto delete_pending = [&store](std::string_view reason) {
    cleanupOrWarn([&store] { return store.DeletePendingRequest(); }, kPendingFile, reason);
  };
  const auto delete_both = [&](std::string_view reason) {
    cleanupOrWarn([&store] { return store.DeleteEncryptedVC(); }, kVC, reason);
    delete_pending(reason);
    return ProbeOutcome{kUnlinked, std::nullopt};
  };

  std::optional<storage::PendingRequest> pending;
  if (store.MarkerExists(storage::kPendingRequestMarker)) {
    auto loaded = store.LoadPendingRequest();
    // A load error and an empty result both delete the pending request.
    if (loaded && loaded->has_value()) {
      pending = std::move(**loaded);
    } else {
      delete_pending("load pending failed");
    }
  }

  if (store.VCExists()) {
    // delete_both removes the credential and the pending request but never the key, and answers
    // unlinked.
    if (!store.PrivateKeyExists()) return delete_both("vc without private key");
    auto serialized = store.LoadPrivateKey();
    if (!serialized) return delete_both("private key unreadable");
    auto key = crypto::DeserializePrivateKey(*serialized);
    if (!key) {
      crypto::Wipe(*serialized);
      return delete_both("private key parse failed");
    }
    // The serialized key unseals the stored credential, and it is wiped on every path once loaded.
    auto credential = store.LoadEncryptedVC(*serialized);
    crypto::Wipe(*serialized);
    if (!credential) return delete_both("vc decrypt failed");
    auto claims = vc::ParseSDJWT(*credential, issuer_keys);
    if (!claims) return delete_both("vc verify failed");
    if (store.MarkerExists(storage::kPendingRequestMarker)) delete_pending("stale pending after vc verified");
    DiskProbeResult result;
    result.AgentPubkey = claims->CredentialSubject.ID;
    result.AgentPrivKey = std::move(*key);
    result.VCAgentClaims = std::move(*claims);
    return {kLinked, std::move(result)};
  }

  if (pending) {
    DiskProbeResult result;
    result.AgentPubkey = pending->agentPubkey;
    result.Nonce = pending->nonce;
    result.ExpiresAt = pending->expiresAt;
    // An expired request is still answered as pending; only the Expired flag tells the caller.
    result.Expired = pending->expiresAt < static_cast<std::int64_t>(std::time(nullptr));
    auto serialized = store.LoadPrivateKey();
    if (!serialized) {
      // Without a usable key the pending record cannot be completed, so it is deleted and the
      // agent is unlinked.
      delete_pending("private key load failed (pending branch)");
      return {kUnlinked, std::nullopt};
    }
    auto key = crypto::DeserializePrivateKey(*serialized);
    crypto::Wipe(*serialized);
    if (!key) {
      delete_pending("private key parse failed (pending branch)");
      return {kUnlinked, std::nullopt};
    }
    result.AgentPrivKey = *key;
    result.OnSuccess = MakeAcceptCallback(*key, result.AgentPubkey, issuer_keys, store);
    return {kPending, std::move(result)};
  }

  // Revoked carries an empty result rather than none, unlike unlinked.
  if (store.MarkerExists(storage::kRevokedMarker)) return {kRevoked, DiskProbeResult{}};
  return {kUnlinked, std::nullopt};
}

Result<std::optional<DiskProbeResult>> LoadFromDisk(StateManager& state_mgr, const std::string& agent_id,
                                                    const storage::AgentStore& store,
                                                    const vc::IssuerKeyMap& issuer_keys) {
  // A known agent is not probed again.
  if (state_mgr.HasRecord(agent_id)) return std::optional<DiskProbeResult>();
  ProbeOutcome outcome = ProbeDiskState(store, issuer_keys);
  AgentState record{agent_id, outcome.state, outcome.result ? outcome.result->AgentPubkey : std::string()};
  // If another caller inserted first, this probe's result is dropped, though any deletions it made
  // have already happened.
  if (!state_mgr.InsertIfAbsent(record)) return std::optional<DiskProbeResult>();
  return std::move(outcome.result);
}

}  // namespace norvalith::identity
