// The marketplace tools' pure parts: the user messages for the marketplace's
// refusal codes and the rules that turn tool arguments into requests.
#pragma once

#include <string>
#include <string_view>

#include "mart/client.h"
#include "tools/args.h"

namespace norvalith::tools {

// The Chinese message for the first known refusal code found anywhere in
// `error_text` (also inside a quoted response body); otherwise the text
// unchanged. An empty text stays empty.
std::string martErrorMessage(std::string_view error_text);

// Product codes that name an agent ("agent_" and anything after it) need the
// caller's own proof of identity to be read.
bool isAgentProductCode(std::string_view code);

// Zero and empty filters are left out; a page number below 1 becomes 1 and a
// page size outside 1..100 becomes 10.
mart::ProductSearchRequest buildSearchRequest(const productSearchArgs& args);

// Fields the caller left empty (or 0) are not sent, so they stay unchanged.
mart::AgentUpdateRequest buildUpdateRequest(const agentsUpdateArgs& args, mart::VpCredential credential);

}  // namespace norvalith::tools
