/*
 * Runs the two per-agent pollers on detached threads. A PendingTask claims the credential from the
 * relay on a back-off schedule and checks expiry every second. It then hands any result to the
 * caller's callback and moves the agent to linked or back to unlinked. A RevokeTask polls the
 * credential's status every second until the relay reports 1 or its deadline passes, then runs the
 * revocation cleanup. Both use LoopTask's stop flag and done mark, and each thread unregisters
 * itself before marking itself done.
 */
#include "identity/tasks.h"

#include <ctime>
#include <thread>

#include "identity/claim.h"
#include "identity/qr_page.h"
#include "logger/logger.h"

namespace norvalith::identity {
namespace {

using std::chrono::steady_clock;

std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

std::string Shorten(std::string_view text, size_t n) {
  // Example: Shorten("abcdefghij", 8) gives "abcdefgh...". Text of length n or less comes back
  // unchanged.
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...";
}

void LoopTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // The notify wakes a sleeping loop at once instead of at its next deadline.
  cv_.notify_all();
}

bool LoopTask::SleepUntil(steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // wait_until returns the predicate, which is true when stopped, so the negation is true only
  // when the deadline passed unstopped. An already stopped task returns false without waiting.
  return !cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

bool LoopTask::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void LoopTask::MarkDone() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool LoopTask::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True only if the loop marked itself done within the timeout.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

// ---------------------------------------------------------------- claim poller

PendingTask::PendingTask(std::string agent_id, storage::AgentStore store_, const relay::Client* relay_cli,
                         StateManager* state_mgr, crypto::PrivateKey key, std::string pubkey_hex,
                         std::int64_t expires_at, std::string nonce_)
    : agentID(std::move(agent_id)),
      store(std::move(store_)),
      relayCli(relay_cli),
      stateMgr(state_mgr),
      privKey(std::move(key)),
      pubkeyHex(std::move(pubkey_hex)),
      nonce(std::move(nonce_)),
      expiresAt(expires_at) {}

std::shared_ptr<PendingTask> NewPendingTask(std::string agent_id, storage::AgentStore store,
                                            const relay::Client* relay_cli, StateManager* state_mgr,
                                            crypto::PrivateKey key, std::string pubkey_hex, std::int64_t expires_at,
                                            std::string nonce) {
  return std::make_shared<PendingTask>(std::move(agent_id), std::move(store), relay_cli, state_mgr, std::move(key),
                                       std::move(pubkey_hex), expires_at, std::move(nonce));
}

void PendingTask::Start(CompletionCallback on_success) {
  logger::Info("PendingTask start: agent={} nonce={}", agentID, Shorten(nonce, 8));
  // The thread keeps the task alive; nobody waits for it at exit.
  std::thread([self = shared_from_this(), cb = std::move(on_success)] {
    self->run(cb);
    // Unregistering before MarkDone means that once WaitDone returns true, the registration is
    // already gone. The pointer check keeps any successor registered by SetTask in place.
    self->stateMgr->RemoveTaskIf(self->agentID, self.get());
    self->MarkDone();
  }).detach();
}

void PendingTask::finish(const CompletionCallback& on_success, const std::string& encrypted_vc, bool final_claim) {
  // on_success decides whether the credential is accepted; its status picks the branch below.
  auto st = on_success(encrypted_vc);
  // Stopped while the credential was being accepted: a forced re-link now
  // owns the agent's state, pending record and QR page, so leave them be.
  if (Stopped()) return;
  if (!st) {
    if (final_claim) {
      logger::Error("PendingTask final claim: store vc failed: agent={} err={}", agentID, st.error());
    } else {
      logger::Error("PendingTask claim verify failed: agent={} err={}", agentID, st.error());
    }
    // A rejected credential deletes both the pending request and any stored credential. Delete
    // failures are only logged and do not stop the rest of the undo.
    if (auto d = store.DeletePendingRequest(); !d) {
      if (final_claim) {
        logger::Warn("PendingTask final claim: delete pending failed: agent={} err={}", agentID, d.error());
      } else {
        logger::Warn("PendingTask verify-fail: delete pending request failed: agent={} err={}", agentID, d.error());
      }
    }
    if (auto d = store.DeleteEncryptedVC(); !d) {
      if (final_claim) {
        logger::Warn("PendingTask final claim: delete encrypted vc failed: agent={} err={}", agentID, d.error());
      } else {
        logger::Warn("PendingTask verify-fail: delete encrypted vc failed: agent={} err={}", agentID, d.error());
      }
    }
    (void)stateMgr->Transition(agentID, kUserCancel);
    return;
  }
  (void)stateMgr->Transition(agentID, kVCReceived);
  if (final_claim) {
    logger::Info("PendingTask final claim: rescued VC at timeout: agent={}", agentID);
  } else {
    logger::Info("PendingTask claim success: agent={}", agentID);
  }
  DeleteQRHTMLFile(store, "link");
}

void PendingTask::run(const CompletionCallback& on_success) {
  // Two deadlines share one sleep: an expiry check every second, and a claim whose interval grows.
  auto next_expiry = steady_clock::now() + std::chrono::seconds(1);
  auto next_poll = steady_clock::now() + kFirstPoll;
  // The back-off doubles from 1 s up to the 5 s cap. Claims fall at 0.5 s, then 2 s, then 4 s,
  // then every 5 s after that, since 8 s is capped to 5 s.
  std::chrono::milliseconds backoff = std::chrono::seconds(1);

  while (SleepUntil(std::min(next_expiry, next_poll))) {
    if (steady_clock::now() >= next_expiry) {
      while (next_expiry <= steady_clock::now()) next_expiry += std::chrono::seconds(1);
      // The test is strictly past expiry, so polling goes on during the expiry second itself.
      if (expiresAt < NowUnix()) {
        logger::Warn("PendingTask timeout: agent={}", agentID);
        // One last claim at expiry can still pick up a credential that arrived just before the
        // deadline.
        auto claim = TryClaim(*relayCli, privKey, pubkeyHex, nonce);
        if (Stopped()) return;
        if (claim && !claim->empty()) {
          finish(on_success, *claim, true);
          return;
        }
        if (!claim) logger::Warn("PendingTask final claim: error, giving up: agent={} err={}", agentID, claim.error());
        if (auto st = stateMgr->Transition(agentID, kTimeout); !st) {
          logger::Warn("PendingTask timeout: transition failed (state may have changed): agent={} err={}", agentID,
                       st.error());
        }
        if (auto d = store.DeletePendingRequest(); !d) {
          logger::Warn(
              "PendingTask timeout: delete pending request failed (will self-heal on restart): agent={} err={}",
              agentID, d.error());
        }
        return;
      }
      // The claim waits for its own deadline; if that deadline is already due, the next sleep
      // returns at once.
      continue;
    }
    auto claim = TryClaim(*relayCli, privKey, pubkeyHex, nonce);
    // A poller stopped while its claim was under way (a forced re-link, say)
    // must not store a credential for the key that was just replaced.
    if (Stopped()) return;
    // An empty claim means nothing is available yet. It and a failed claim both just lengthen the
    // back-off.
    if (claim && !claim->empty()) {
      finish(on_success, *claim, false);
      return;
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
    next_poll = steady_clock::now() + backoff;
  }
}

// ---------------------------------------------------------------- revocation poller

RevokeTask::RevokeTask(std::string agent_id, std::string vc_id, storage::AgentStore store_,
                       const relay::Client* relay_cli, StateManager* state_mgr, std::int64_t expires_at)
    : agentID(std::move(agent_id)),
      vcID(std::move(vc_id)),
      store(std::move(store_)),
      relayCli(relay_cli),
      stateMgr(state_mgr),
      expiresAt(expires_at) {}

std::shared_ptr<RevokeTask> NewRevokeTask(std::string agent_id, std::string vc_id, storage::AgentStore store,
                                          const relay::Client* relay_cli, StateManager* state_mgr,
                                          std::int64_t expires_at) {
  return std::make_shared<RevokeTask>(std::move(agent_id), std::move(vc_id), std::move(store), relay_cli, state_mgr,
                                      expires_at);
}

void RevokeTask::Start() {
  logger::Info("RevokeTask start: agent={} vcID={}", agentID, Shorten(vcID, 16));
  std::thread([self = shared_from_this()] {
    self->run();
    self->stateMgr->RemoveTaskIf(self->agentID, self.get());
    self->MarkDone();
  }).detach();
}

void RevokeTask::run() {
  auto next = steady_clock::now() + std::chrono::seconds(1);
  while (SleepUntil(next)) {
    while (next <= steady_clock::now()) next += std::chrono::seconds(1);
    // Reaching the deadline ends the task with only a log line; state and files stay as they are.
    if (expiresAt < NowUnix()) {
      logger::Warn("RevokeTask timeout: agent={}", agentID);
      return;
    }
    auto status = relayCli->GetVCStatus(vcID);
    if (!status) {
      logger::Warn("RevokeTask status check failed: agent={} err={}", agentID, status.error());
      // A failed status request is retried on the next tick.
      continue;
    }
    // A status of 1 runs the cleanup and ends the task; any other value keeps polling.
    if (*status == 1) {
      logger::Info("RevokeTask confirmed: agent={} vcID={}", agentID, Shorten(vcID, 16));
      if (auto st = HandleRevocationDetected(*stateMgr, agentID, store, "user_revoke_confirmed"); !st) {
        logger::Error("RevokeTask cleanup failed: agent={} err={}", agentID, st.error());
      }
      return;
    }
  }
}

// ---------------------------------------------------------------- revocation handling

Status HandleRevocationDetected(StateManager& state_mgr, const std::string& agent_id,
                                const storage::AgentStore& store, std::string_view reason) {
  logger::Warn("revocation detected: agent={} reason={}", agent_id, reason);
  auto backup = store.BackupAll(std::to_string(NowUnix()));
  if (!backup.status) {
    logger::Error("revocation backup failed: agent={} reason={} err={}", agent_id, reason, backup.status.error());
    // Returning here leaves every file in place, since nothing has been removed yet.
    return Wrapf(fmt::format("backup before cleanup (reason={})", reason), backup.status.error());
  }
  if (auto st = store.CleanAll(); !st) {
    logger::Error("revocation clean failed: agent={} reason={} err={}", agent_id, reason, st.error());
    return Wrapf(fmt::format("clean after backup (reason={})", reason), st.error());
  }
  DeleteQRHTMLFile(store, "link");
  DeleteQRHTMLFile(store, "revoke");
  // The table has a "revoked" move only from linked. From any other state the failure is only
  // logged, and the function still returns success.
  if (auto st = state_mgr.Transition(agent_id, kEventRevoked); !st) {
    logger::Warn("revocation transition failed: agent={} err={}", agent_id, st.error());
  }
  logger::Info("revocation handled: agent={} reason={} state=revoked", agent_id, reason);
  return {};
}

}  // namespace norvalith::identity
