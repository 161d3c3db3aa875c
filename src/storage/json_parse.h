// JSON parsing for the storage files, with the library's exceptions turned
// into error values.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace norvalith::storage {

// The error text is the library's description without its exception tag,
// e.g. "parse error at line 1, column 1: ...".
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace norvalith::storage
