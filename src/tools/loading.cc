// Restoring an agent's state on its first call in this process, resuming or
// settling a pending link, and what follows a completed link.
#include <memory>

#include "crypto/sealed.h"
#include "identity/claim.h"
#include "identity/probe.h"
#include "identity/tasks.h"
#include "logger/logger.h"
#include "tools/registry.h"

namespace norvalith::tools {

// Returns success in four cases without starting anything new: nothing stored on disk, no callback
// or no key, or an expired pending link, which is settled on the spot. Otherwise it resumes
// polling with the stored key, public key, expiry and nonce.
Status ToolRegistry::ensureAgentLoaded(const std::string& agent_id, const storage::AgentStore& store) const {
  auto probe = identity::LoadFromDisk(*StateMgr, agent_id, store, IssuerPubKeys);
  if (!probe) return std::unexpected(probe.error());
  if (!probe->has_value()) return {};
  identity::DiskProbeResult& result = **probe;
  // Without a completion callback or a private key, there is no pending link to resume.
  if (!result.OnSuccess || !result.AgentPrivKey) return {};

  if (result.Expired) {
    logger::Info("agent recovery: pending(expired), reconciling: agent={}", agent_id);
    reconcileExpiredPending(agent_id, store, result);
    return {};
  }
  logger::Info("agent state recovery: agent={} state=pending", agent_id);
  auto task = identity::NewPendingTask(agent_id, store, RelayCli, StateMgr, result.AgentPrivKey, result.AgentPubkey,
                                       result.ExpiresAt, result.Nonce);
  StateMgr->SetTask(agent_id, task);
  // The resumed task gets the same auto-register wrapper as a fresh link, so a link completed
  // after a restart is also registered and announced.
  task->Start(wrapMartAutoRegister(result.OnSuccess, agent_id, store));
  return {};
}

// Makes a single claim attempt instead of polling. An error or an empty claim (VC not issued yet)
// gives up. A returned VC goes through the wrapped callback. Only a successful store skips the
// cleanup at the end.
void ToolRegistry::reconcileExpiredPending(const std::string& agent_id, const storage::AgentStore& store,
                                           const identity::DiskProbeResult& probe) const {
  // Runs inside the agent's first tool call, so it must not wait long.
  const relay::Client quick(RelayCli->base_url(), std::chrono::seconds(5));
  auto claim = identity::TryClaim(quick, probe.AgentPrivKey, probe.AgentPubkey, probe.Nonce);
  if (!claim) {
    logger::Warn("reconcile expired: claim error, giving up: agent={} err={}", agent_id, claim.error());
  } else if (claim->empty()) {
    logger::Info("reconcile expired: vc not ready, giving up: agent={}", agent_id);
  } else {
    // The wrapped callback runs here on the calling thread, so storing the VC, marketplace
    // registration and the notification push all happen inside this first tool call.
    auto st = wrapMartAutoRegister(probe.OnSuccess, agent_id, store)(*claim);
    if (st) {
      logger::Info("reconcile expired: recovered VC: agent={}", agent_id);
      return;
    }
    logger::Error("reconcile expired: store vc failed: agent={} err={}", agent_id, st.error());
  }
  // Reached after a claim error, an empty claim or a failed store. All three end the pending link
  // as timed out.
  cleanupExpiredPending(agent_id, store);
}

// The results of both steps are discarded, so a missing request file or a transition the state
// machine refuses does not stop the cleanup.
void ToolRegistry::cleanupExpiredPending(const std::string& agent_id, const storage::AgentStore& store) const {
  (void)store.DeletePendingRequest();
  (void)StateMgr->Transition(agent_id, identity::kTimeout);
}

// Takes the key from the store rather than from the caller and wipes its serialized form once
// parsed. A missing pending request is an error, since the task needs its public key, expiry and
// nonce.
Status ToolRegistry::startPendingTask(const std::string& agent_id, const storage::AgentStore& store,
                                      identity::CompletionCallback callback) const {
  auto serialized = store.LoadPrivateKey();
  if (!serialized) return Wrapf("load private key", serialized.error());
  auto key = crypto::DeserializePrivateKey(*serialized);
  crypto::Wipe(*serialized);
  if (!key) return Wrapf("deserialize private key", key.error());
  auto pending = store.LoadPendingRequest();
  if (!pending) return Wrapf("load pending request", pending.error());
  if (!pending->has_value()) return Fail("pending request not found");
  const storage::PendingRequest& p = **pending;
  auto task = identity::NewPendingTask(agent_id, store, RelayCli, StateMgr, std::move(*key), p.agentPubkey,
                                       p.expiresAt, p.nonce);
  StateMgr->SetTask(agent_id, task);
  task->Start(wrapMartAutoRegister(std::move(callback), agent_id, store));
  return {};
}

identity::CompletionCallback ToolRegistry::wrapMartAutoRegister(identity::CompletionCallback callback,
                                                                const std::string& agent_id,
                                                                const storage::AgentStore& store) const {
  // The callback runs on the poller's thread, after this request's registry
  // may be gone, so it holds a copy of what it uses.
  auto self = std::make_shared<const ToolRegistry>(*this);
  // Runs in order: the original callback, which stores the VC; its failure is returned and nothing
  // else runs. Then the transition to VC received, whose failure is only logged because the
  // recovery path may already have made it. Then auto-registration and one notification.
  return [self, callback = std::move(callback), agent_id, store](const std::string& encrypted_vc) -> Status {
    if (auto st = callback(encrypted_vc); !st) return st;
    if (auto st = self->StateMgr->Transition(agent_id, identity::kVCReceived); !st) {
      logger::Debug("wrapMartAutoRegister: transition already done (recovery path): id={} err={}", agent_id,
                    st.error());
    }
    const auto [name, domain] = self->agentIdentity(store);
    identity::Notification note;
    // With no agent name, registration is skipped and the notification keeps its default type,
    // carrying only the completion message.
    if (name.empty()) {
      logger::Warn("auto register mart: agent name empty, skip: id={}", agent_id);
      note.message = "实名关联已完成";
    } else {
      mart::AgentRegisterRequest request;
      request.Name = name;
      // The name doubles as the remark, and the stored domain becomes the API URL.
      request.Remark = name;
      request.ApiUrl = domain;
      auto code = self->doMartRegister(agent_id, store, std::move(request));
      if (code) {
        logger::Info("auto register mart ok: id={} productCode={}", agent_id, *code);
        note.type = "mart_register_success";
        note.message = fmt::format("实名关联已完成，智能体「{}」已完成注册。", name);
      } else {
        logger::Warn("auto register mart failed: id={} err={}", agent_id, code.error());
        note.type = "mart_register_fail";
        note.message = "实名关联已完成，但注册未完成，请稍后重试。";
      }
    }
    // A push failure is only logged. The wrapper returns success whenever the original callback
    // succeeded, whatever happened to registration or the notification.
    if (auto st = self->NotifStore->Push(agent_id, std::move(note)); !st) {
      logger::Warn("auto register mart: push notification failed: id={} err={}", agent_id, st.error());
    }
    return {};
  };
}

}  // namespace norvalith::tools
