/*
 * Fills buffers from OpenSSL's RAND_bytes and formats 16 such bytes as a version-4 UUID; a failing
 * random source is returned as an error with OpenSSL's message, never as partial output.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace norvalith::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // The n > 0 guard lets a zero-length request return an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source: {}", ERR_error_string(ERR_get_error(), nullptr));
  }
  return out;
}

Result<std::string> GenerateUUIDv4() {
  auto raw = RandomBytes(16);
  if (!raw) return Wrapf("generate uuid", raw.error());
  auto b = reinterpret_cast<unsigned char*>(raw->data());
  // Forces the version nibble to 4 and the variant bits to binary 10 as RFC 4122 defines; for
  // example, byte 6 of 0xA7 becomes 0x47.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

}  // namespace norvalith::crypto
