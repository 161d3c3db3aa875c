// Nonces and version-4 UUIDs.
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/sm3.h"

namespace norvalith::crypto {
namespace {

// Draws 64 nonces; each must be present and 32 bytes long, and set::insert returns false on a
// repeat, so any duplicate fails.
TEST(CryptoRandom, NoncesAre32FreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto nonce = GenerateNonce();
    ASSERT_TRUE(nonce.has_value());
    EXPECT_EQ(nonce->size(), 32u);
    EXPECT_TRUE(seen.insert(*nonce).second);
  }
}

TEST(CryptoRandom, UUIDv4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    auto id = GenerateUUIDv4();
    ASSERT_TRUE(id.has_value());
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u) << s;
    for (size_t j = 0; j < s.size(); ++j) {
      // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout; every other character
      // must be a lowercase hex digit.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(s[j], '-') << s;
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(s[j]), std::string_view::npos) << s;
      }
    }
    // Index 14 holds the version digit and index 19 the variant digit, whose top bits 10 allow
    // only 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_TRUE(seen.insert(s).second);
  }
}

}  // namespace
}  // namespace norvalith::crypto
