// Cryptographically secure randomness and the identifiers made from it.
#pragma once

#include <string>

#include "common/error.h"

namespace norvalith::crypto {

// n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

// A version-4 UUID, 36 lowercase characters.
Result<std::string> GenerateUUIDv4();

}  // namespace norvalith::crypto
