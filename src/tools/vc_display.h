// Readable views of a credential and of a presentation, with a Chinese
// description beside each known field so the agent can explain them to its
// user. Nothing here verifies anything.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace norvalith::tools {

// The vc_info view of a credential; fails only when its JWS is not three
// "."-separated parts.
Result<json::Map> vcInfoView(std::string_view credential);

// The vc_raw view: the text, its decoded header and payload, the signature
// text and each disclosure beside its source text.
Result<json::Map> vcRawView(std::string_view credential);

// The vp_parse view; fails when the text is empty or its JWS is not three
// "."-separated parts.
Result<json::Map> vpParseView(std::string_view vp);

// A claim value as plain text: strings as they are, other values as compact
// JSON.
std::string plainClaimText(const json::Map& value);

}  // namespace norvalith::tools
