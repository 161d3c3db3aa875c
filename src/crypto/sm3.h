// SM3 hashing, the SM3 key-derivation function and HMAC-SM3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::crypto {

// 32-byte digest.
std::string SM3Hash(std::string_view data);

// T_ct = SM3(z || ct || salt || info), ct a 32-bit big-endian counter from 1;
// returns the first `length` bytes of T_1 || T_2 || ...
Result<std::string> SM3KDF(std::string_view z, std::string_view salt, std::string_view info, std::int64_t length);

// RFC 2104 HMAC with SM3 (64-byte blocks); the padded key blocks are wiped.
std::string sm3HMAC(std::string_view key, std::string_view message);

// 32 random bytes.
Result<std::string> GenerateNonce();

}  // namespace norvalith::crypto
