// RFC 3339 date-times as credentials write them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace norvalith {

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; none when the text is not one.
// Microseconds, so every four-digit year fits.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> ParseRFC3339(std::string_view text);

}  // namespace norvalith
