#include "tools/registry.h"

namespace norvalith::tools {

void ToolRegistry::RegisterAll(mcp::Server& server) {
  registerSystemUpdate(server);
}

}  // namespace norvalith::tools
