#include <string>

#include "tools/descriptions.h"
#include "tools/registry.h"

namespace norvalith::tools {

void ToolRegistry::registerPrompt(mcp::Server& server) {
  // The guide is fixed text: the same answer for every agent and request, so
  // the handler ignores its arguments and cannot fail.
  server.AddPrompt(mcp::PromptSpec{"usage-guide", std::string(descriptions::kUsageGuideDescription)},
                   [](const mcp::CallContext&, const nlohmann::json&) {
                     return mcp::GetPromptResult{std::string(descriptions::kUsageGuideResultDescription),
                                                 {mcp::PromptMessage{"user", std::string(descriptions::kUsageGuide)}}};
                   });
}

}  // namespace norvalith::tools
