// Internal to crypto/: an incremental SM3 and the key-derivation function
// writing into a caller's buffer, shared by SM2, HMAC and the sealed format.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/ossl.h"

namespace norvalith::crypto {

inline constexpr size_t kSM3Size = 32;

// One digest context, reusable: Reset() starts a new message.
class SM3Ctx {
 public:
  SM3Ctx();
  SM3Ctx& Reset();
  SM3Ctx& Update(const void* data, size_t n);
  SM3Ctx& Update(std::string_view data) { return Update(data.data(), data.size()); }
  // Writes kSM3Size bytes; Reset() before the next message.
  void Final(unsigned char* out);

 private:
  ossl::MDCtx ctx_;
};

// T_1 || T_2 || ... truncated to n bytes into out, T_ct = SM3(z || ct || salt || info).
void SM3KDFInto(std::string_view z, std::string_view salt, std::string_view info, unsigned char* out, size_t n);

}  // namespace norvalith::crypto
