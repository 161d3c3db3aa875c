/*
 * Builds the process-wide services once: the data dir, relay and mart clients, issuer keys, update
 * checker and notification store. For each agent it then wires a fresh tool registry and protocol
 * server onto them. initShared must run first, and initPerRequest stores raw pointers into the
 * SharedDeps it is given, so that object must outlive every registry and server. startUpdateCheck
 * runs the release check on a detached thread and pushes a notification when a newer version
 * exists.
 */
#include "app/shared.h"

#include <thread>

#include "BuildConfig.h"
#include "app/exit.h"
#include "app/log_bridge.h"
#include "endpoints/endpoints.h"
#include "endpoints/issuers.h"
#include "logger/logger.h"
#include "storage/data_dir.h"

namespace norvalith::app {

std::unique_ptr<SharedDeps> initShared(const std::string& agent_id, const std::string& data_dir) {
  std::string dir = data_dir;
  // An empty --data-dir falls back to the default directory; failing to resolve it ends the
  // process with code 1.
  if (dir.empty()) {
    auto resolved = storage::NorvalithDir();
    if (!resolved) {
      logger::Error("resolve data dir: {}", resolved.error());
      Exit(1);
    }
    dir = *resolved;
  }
  const auto& env = endpoints::Active();
  logger::Info("endpoints mode={} relay={} mart={} qr_apply={}", endpoints::Mode(), env.relay, env.mart, env.qr_apply);
  logger::Info("agent-id: {}, data dir: {}", agent_id, dir);

  auto shared = std::make_unique<SharedDeps>();
  shared->Config = configInfo{agent_id, dir};
  shared->StateMgr = std::make_unique<identity::StateManager>();
  // Both clients get the same 30-second duration from their constructor arguments.
  shared->RelayCli = std::make_unique<relay::Client>(env.relay, std::chrono::seconds(30));
  shared->MartCli = std::make_unique<mart::Client>(env.mart, std::chrono::seconds(30));
  shared->IssuerPubKeys = endpoints::buildIssuerPubKeyMap();
  shared->UpdateChecker = std::make_unique<update::Checker>(std::string(build::kVersion), std::string(build::kReleaseURL));
  shared->NotifStore = std::make_unique<identity::MemoryNotificationStore>();
  return shared;
}

PerRequest initPerRequest(SharedDeps& shared, const std::string& agent_id, bool stateless) {
  // A bad length is only logged and construction goes on; a 300-character id logs "invalid agentID
  // length: 300".
  if (agent_id.empty() || agent_id.size() > 256) {
    logger::Error("invalid agentID length: {}", agent_id.size());
  }
  PerRequest out;
  out.registry = std::make_unique<tools::ToolRegistry>();
  auto& r = *out.registry;
  r.StateMgr = shared.StateMgr.get();
  r.DataDir = shared.Config.DataDir;
  r.AgentID = agent_id;
  r.RelayCli = shared.RelayCli.get();
  r.MartCli = shared.MartCli.get();
  r.IssuerPubKeys = shared.IssuerPubKeys;
  r.NotifStore = shared.NotifStore.get();
  r.UpdateChecker = shared.UpdateChecker.get();
  // Called only after every field above is set on the registry.
  r.InitServices();

  mcp::ServerOptions options;
  options.log = slogHandler();
  // Stateless servers skip the initialize handshake, because in HTTP mode each request gets a new
  // server.
  options.assume_initialized = stateless;
  out.server = std::make_unique<mcp::Server>(
      mcp::Implementation{std::string(build::kImplementationName), std::string(build::kVersion)}, std::move(options));
  // The tool handlers point into the registry, so the registry must stay alive as long as this
  // server.
  out.registry->RegisterAll(*out.server);
  return out;
}

void startUpdateCheck(SharedDeps& shared) {
  // SharedDeps lives until the process ends, so the task may outlive main's scope.
  std::thread([&shared] {
    shared.UpdateChecker->CheckLatestVersion();
    auto info = shared.UpdateChecker->Info();
    // An empty result or no newer version ends the task silently.
    if (!info || !info->available) return;
    logger::Warn("new version available: {} → {}, use system_update to upgrade", info->current_version,
                 info->latest_version);
    // The notification is filed under the configured agent id, which is empty in HTTP mode because
    // initShared receives "".
    shared.NotifStore->Push(shared.Config.AgentID,
                            identity::Notification{
                                .id = "",
                                .type = "update_available",
                                .message = "发现新版本 " + info->latest_version + "（当前 " + info->current_version +
                                           "），请运行 npm update norvalith 升级",
                                .created_at = 0});
  }).detach();
}

}  // namespace norvalith::app
