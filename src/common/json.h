// The one JSON writer for everything sent to clients: compact, records in
// declared order (ordered_json), maps with sorted keys (json), and the escapes
// that keep JSON safe to embed in HTML.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvalith::json {

using Record = nlohmann::ordered_json;  // members keep insertion order
using Map = nlohmann::json;             // members sorted by key bytes

// Compact text. "<", ">" and "&" become \u003c, \u003e, \u0026; U+2028 and
// U+2029 are escaped; each invalid UTF-8 byte becomes \ufffd; binary values
// are written as standard Base64 strings.
std::string Encode(const Record& value);
std::string Encode(const Map& value);

// Appends one JSON string literal for `s` under the rules above.
void AppendQuoted(std::string& out, std::string_view s);

// Replaces each invalid UTF-8 byte with U+FFFD (so the text can go into a
// library that insists on valid UTF-8).
std::string ValidUTF8(std::string_view s);

}  // namespace norvalith::json
