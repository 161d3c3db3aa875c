// The http sub-command: stateless streamable HTTP for many agents, each
// request naming its agent in the x-agent-id header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norvalith::app {

int runHTTP(const std::string& program, const std::vector<std::string>& args);

// The request body as the debug log shows it: the data a tool call would
// sign or encrypt is replaced by its length.
std::string RedactForLog(std::string_view body);

// The listen address is this machine's loopback, so only local callers reach it.
bool IsLoopbackAddress(std::string_view host);

// The bearer token in `path`: the first line, surrounding blanks removed.
Result<std::string> ReadTokenFile(const std::string& path);

// Whether an Authorization header carries exactly this bearer token, compared
// in constant time.
bool BearerMatches(std::string_view authorization, std::string_view token);

}  // namespace norvalith::app
