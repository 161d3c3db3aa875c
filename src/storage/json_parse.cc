/*
 * Wraps the JSON library's parser so that malformed text comes back as an error value. The error
 * carries the library's message without its leading bracketed tag.
 */
#include "storage/json_parse.h"

namespace norvalith::storage {

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Fail("{}", what);
  }
}

}  // namespace norvalith::storage
