// The per-agent background tasks that finish what a tool call started: the
// claim poller of a pending link and the revocation poller. Each runs on its
// own thread, stops only by signal, and unregisters itself when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/sm2.h"
#include "identity/link.h"
#include "identity/state.h"
#include "relay/client.h"
#include "storage/agent_store.h"

namespace norvalith::identity {

// What the poll loops share: the stop signal and the end-of-loop mark.
class LoopTask : public Task {
 public:
  void Stop() override;
  // Waits until the loop has ended and unregistered itself (tests, shutdown).
  bool WaitDone(std::chrono::milliseconds timeout);

 protected:
  // Sleeps until `deadline`; false when stopped first.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);
  bool Stopped();
  void MarkDone();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool done_ = false;
};

class PendingTask final : public LoopTask, public std::enable_shared_from_this<PendingTask> {
 public:
  PendingTask(std::string agent_id, storage::AgentStore store, const relay::Client* relay_cli,
              StateManager* state_mgr, crypto::PrivateKey key, std::string pubkey_hex, std::int64_t expires_at,
              std::string nonce);

  // Starts the poll loop on its own thread and returns at once.
  void Start(CompletionCallback on_success);

  // First claim 0.5 s after start, then back-off 2 s, 4 s, then every 5 s.
  static constexpr std::chrono::milliseconds kFirstPoll{500};
  static constexpr std::chrono::seconds kMaxBackoff{5};

 private:
  void run(const CompletionCallback& on_success);
  // A credential came back: accept it or undo the link. `final_claim`
  // selects the log texts of the claim made at expiry.
  void finish(const CompletionCallback& on_success, const std::string& encrypted_vc, bool final_claim);

  std::string agentID;
  storage::AgentStore store;
  const relay::Client* relayCli;
  StateManager* stateMgr;
  crypto::PrivateKey privKey;
  std::string pubkeyHex;
  std::string nonce;
  std::int64_t expiresAt;
};

class RevokeTask final : public LoopTask, public std::enable_shared_from_this<RevokeTask> {
 public:
  RevokeTask(std::string agent_id, std::string vc_id, storage::AgentStore store, const relay::Client* relay_cli,
             StateManager* state_mgr, std::int64_t expires_at);

  void Start();

 private:
  void run();

  std::string agentID;
  std::string vcID;
  storage::AgentStore store;
  const relay::Client* relayCli;
  StateManager* stateMgr;
  std::int64_t expiresAt;
};

std::shared_ptr<PendingTask> NewPendingTask(std::string agent_id, storage::AgentStore store,
                                            const relay::Client* relay_cli, StateManager* state_mgr,
                                            crypto::PrivateKey key, std::string pubkey_hex, std::int64_t expires_at,
                                            std::string nonce);
std::shared_ptr<RevokeTask> NewRevokeTask(std::string agent_id, std::string vc_id, storage::AgentStore store,
                                          const relay::Client* relay_cli, StateManager* state_mgr,
                                          std::int64_t expires_at);

// Backs up the agent's files, removes them and its QR pages, and moves it to
// "revoked". Removes nothing unless the backup succeeded.
Status HandleRevocationDetected(StateManager& state_mgr, const std::string& agent_id,
                                const storage::AgentStore& store, std::string_view reason);

// "abcdefgh..." when longer than `n`.
std::string Shorten(std::string_view text, size_t n);

}  // namespace norvalith::identity
