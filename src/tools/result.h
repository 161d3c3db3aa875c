// How every tool answers: one compact JSON text, or {"error": message}
// flagged as an error. No business failure becomes a protocol error.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "mcp/server.h"

namespace norvalith::tools {

// `label` names the tool in the log lines.
mcp::CallToolResult jsonResult(std::string_view label, const json::Record& value);
// Members in sorted key order.
mcp::CallToolResult jsonMapResult(std::string_view label, const json::Map& value);
mcp::CallToolResult errorResult(std::string_view label, std::string_view message);

}  // namespace norvalith::tools
