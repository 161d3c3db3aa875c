// The SM3 key-derivation function and HMAC-SM3 (digest vectors are in
// crypto_kat_test.cc).
#include "crypto/sm3.h"

#include <gtest/gtest.h>

#include <string>

namespace norvalith::crypto {
namespace {

// The counter as four big-endian bytes, so 1 becomes 00 00 00 01.
std::string Counter(uint32_t ct) {
  return {static_cast<char>(ct >> 24), static_cast<char>(ct >> 16), static_cast<char>(ct >> 8),
          static_cast<char>(ct)};
}

TEST(CryptoSM3, KDFConcatenatesCounterBlocks) {
  struct Case {
    std::string z, salt, info;
    int64_t length;
  } cases[] = {
      {"key material", "salt", "info", 48},
      {"key material", "", "", 32},
      {"z", "", "info only", 1},
      {std::string(70, 'z'), std::string(32, 's'), "label", 100},
  };
  for (const auto& c : cases) {
    std::string expected;
    // The expected output is SM3(z || counter || salt || info) for counters from 1, concatenated
    // and truncated; 100 bytes takes four 32-byte blocks, then a cut to 100.
    for (uint32_t ct = 1; expected.size() < static_cast<size_t>(c.length); ++ct) {
      expected += SM3Hash(c.z + Counter(ct) + c.salt + c.info);
    }
    expected.resize(static_cast<size_t>(c.length));
    auto out = SM3KDF(c.z, c.salt, c.info, c.length);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, expected) << c.length;
  }
}

// Zero and negative lengths fail, and the message includes the length.
TEST(CryptoSM3, KDFRejectsNonPositiveLength) {
  for (int64_t length : {0, -1}) {
    auto out = SM3KDF("z", "salt", "info", length);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "invalid key length: " + std::to_string(length));
  }
}

// Keys longer than the 64-byte block are hashed first, so a 65-byte key behaves like its digest; a
// 64-byte key is used as is.
TEST(CryptoSM3, HMACHashesOnlyKeysLongerThanABlock) {
  const std::string msg = "message";
  const std::string key64(64, 'k'), key65(65, 'k');
  EXPECT_EQ(sm3HMAC(key65, msg), sm3HMAC(SM3Hash(key65), msg));
  EXPECT_NE(sm3HMAC(key64, msg), sm3HMAC(SM3Hash(key64), msg));
  EXPECT_EQ(sm3HMAC(key64, msg).size(), 32u);
  // Zero padding makes a key and the same key with trailing zeros equivalent.
  EXPECT_EQ(sm3HMAC("k", msg), sm3HMAC(std::string("k\0\0", 3), msg));
  EXPECT_NE(sm3HMAC("k", msg), sm3HMAC("k", msg + "."));
}

}  // namespace
}  // namespace norvalith::crypto
