// The process-wide services and the per-agent registry built over them.
#pragma once

#include <memory>
#include <string>

#include "identity/notification.h"
#include "identity/state.h"
#include "mart/client.h"
#include "mcp/server.h"
#include "relay/client.h"
#include "tools/registry.h"
#include "update/checker.h"

namespace norvalith::app {

struct configInfo {
  std::string AgentID;  // empty in HTTP mode
  std::string DataDir;
};

// Built once at start-up and shared by every registry and background task;
// written only before any of them runs.
struct SharedDeps {
  configInfo Config;
  std::unique_ptr<identity::StateManager> StateMgr;
  std::unique_ptr<relay::Client> RelayCli;
  std::unique_ptr<mart::Client> MartCli;
  // Parsed once; the key objects are immutable, so registries share them.
  vc::IssuerKeyMap IssuerPubKeys;
  std::unique_ptr<update::Checker> UpdateChecker;
  std::unique_ptr<identity::MemoryNotificationStore> NotifStore;
};

// Resolves the data directory (the default one when `data_dir` is empty;
// failing that, the process ends with code 1) and builds the services.
std::unique_ptr<SharedDeps> initShared(const std::string& agent_id, const std::string& data_dir);

struct PerRequest {
  std::unique_ptr<tools::ToolRegistry> registry;
  std::unique_ptr<mcp::Server> server;
};

// One agent's registry and an MCP server with every tool registered.
// `stateless`: each request stands alone, as if already initialised.
PerRequest initPerRequest(SharedDeps& shared, const std::string& agent_id, bool stateless = false);

// Starts the one background release check and returns at once.
void startUpdateCheck(SharedDeps& shared);

}  // namespace norvalith::app
