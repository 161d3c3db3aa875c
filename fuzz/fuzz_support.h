// Shared set-up of the fuzz targets: a quiet logger, a scratch data
// directory, and a tool registry whose remote clients point at a port where
// nothing listens, so no input can reach a real service.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "endpoints/issuers.h"
#include "identity/notification.h"
#include "identity/state.h"
#include "logger/logger.h"
#include "mart/client.h"
#include "mcp/server.h"
#include "relay/client.h"
#include "tools/registry.h"

namespace norvalith::fuzz {

inline constexpr std::string_view kUnreachable = "http://127.0.0.1:1";

inline void QuietLogs() { logger::SetLevel(logger::Level::kError); }

// A fresh directory under $TMPDIR (or /tmp) for this process; left behind on
// purpose, since the engine may exit from anywhere (scripts/fuzz points
// TMPDIR into its work directory).
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/norvalith-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string("/tmp");
  }();
  return dir;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Everything a registry points into, alive for the whole run.
struct LocalTools {
  identity::StateManager state;
  relay::Client relay{std::string(kUnreachable), std::chrono::milliseconds(200)};
  mart::Client mart{std::string(kUnreachable), std::chrono::milliseconds(200)};
  identity::MemoryNotificationStore notifications;
  tools::ToolRegistry registry;
  std::unique_ptr<mcp::Server> server;

  explicit LocalTools(std::string agent_id) {
    registry.StateMgr = &state;
    registry.DataDir = ScratchDir();
    registry.AgentID = std::move(agent_id);
    registry.RelayCli = &relay;
    registry.MartCli = &mart;
    registry.IssuerPubKeys = endpoints::buildIssuerPubKeyMap();
    registry.NotifStore = &notifications;
    registry.InitServices();
    server = std::make_unique<mcp::Server>(mcp::Implementation{"norvalith-fuzz", "v0"});
    // Only tools that answer from local state for an agent that was never
    // linked: no bind, no marketplace call, no update.
    registry.registerIdentityStatus(*server);
    registry.registerIdentityVerifyVP(*server);
    registry.registerKeyInfo(*server);
    registry.registerVPParse(*server);
    registry.registerVCInfo(*server);
    registry.registerVCRaw(*server);
    registry.registerCryptoSign(*server);
    registry.registerCryptoVerify(*server);
    registry.registerCryptoEncrypt(*server);
    registry.registerCryptoDecrypt(*server);
    registry.registerAgentsList(*server);
    registry.registerPrompt(*server);
  }
};

}  // namespace norvalith::fuzz
