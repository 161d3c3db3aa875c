// The tool layer of one served agent. A registry holds references to the
// shared services and the agent it serves, and keeps no state of its own, so
// many registries for one agent can exist side by side.
#pragma once

#include <string>

#include "identity/notification.h"
#include "mcp/server.h"
#include "update/checker.h"

namespace norvalith::tools {

struct ToolRegistry {
  std::string DataDir;
  std::string AgentID;
  identity::NotificationStore* NotifStore = nullptr;
  update::Checker* UpdateChecker = nullptr;

  // Publishes every tool on `server`, in the fixed order.
  void RegisterAll(mcp::Server& server);

  // One registration step per tool.
  void registerSystemUpdate(mcp::Server& server);

  mcp::CallToolResult handleSystemUpdate(const mcp::CallContext& ctx, const mcp::NoArgs& args);
};

}  // namespace norvalith::tools
