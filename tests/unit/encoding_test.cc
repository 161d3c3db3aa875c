/*
 * Checks the Base64, URL-safe Base64 and hex helpers for round trips at many lengths, fixed
 * outputs and refused malformed input, and percent-encoding with a caller-given set of extra safe
 * characters.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace norvalith {
namespace {

TEST(Encoding, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 39 cover every Base64 remainder modulo 3, and the 37-step byte values reach the
  // high range.
  for (int n = 0; n < 40; ++n) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)).value(), bytes);
    EXPECT_EQ(HexDecode(HexEncode(bytes)).value(), bytes);
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(Encoding, KnownVectors) {
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(HexEncode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(HexDecode("00AB").value(), std::string("\x00\xab", 2));
}

TEST(Encoding, RejectsMalformedInput) {
  // Standard Base64 needs full padding, valid characters and zero leftover bits, so Yh== fails;
  // the URL form refuses padding and '+' and also checks leftover bits, as -_9 shows.
  const char* bad_b64[] = {"Zm9vYg=", "Zm9v!g==", "Zm9vYh==", "Z"};
  for (auto s : bad_b64) EXPECT_FALSE(Base64Decode(s).has_value()) << s;
  const char* bad_url[] = {"Zm9vYg==", "-_+", "Z", "-_9"};
  for (auto s : bad_url) EXPECT_FALSE(Base64URLDecode(s).has_value()) << s;
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(HexDecode("0g").has_value());
}

}  // namespace
}  // namespace norvalith

namespace norvalith {
namespace {

TEST(Encoding, PercentEncodeKeepsOnlyWhatItIsTold) {
  // Letters and digits are kept without being listed, while other characters outside the allowed
  // set, and each UTF-8 byte of é, become uppercase %XX escapes.
  EXPECT_EQ(PercentEncode("aZ09-_/ ?é", "-_"), "aZ09-_%2F%20%3F%C3%A9");
  EXPECT_EQ(PercentEncode("a:b", ""), "a%3Ab");
}

}  // namespace
}  // namespace norvalith
