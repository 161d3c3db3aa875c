// Byte-text encodings: standard Base64 (padded), Base64url (unpadded) and
// lowercase hex. Decoders are strict and say what was wrong.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith {

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view bytes);
// Accepts unpadded input only, as used inside credentials.
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case digits; odd length or a non-hex digit fails.
Result<std::string> HexDecode(std::string_view text);

// Percent-encodes every byte that is not an ASCII letter, digit or one of
// `keep`, with uppercase hex digits (one URL path segment).
std::string PercentEncode(std::string_view text, std::string_view keep);

}  // namespace norvalith
