// Test vectors are written in hex.
#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"

namespace norvalith::testing_support {

inline std::string Hex(std::string_view h) { return HexDecode(h).value(); }

}  // namespace norvalith::testing_support
