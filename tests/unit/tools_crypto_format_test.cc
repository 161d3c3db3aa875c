/*
 * Checks the conversions around the crypto tools: decoding caller data given as raw, hex or
 * base64, encoding decrypted bytes for output, building a signature record, and the encrypted
 * envelope's JSON text. Decoding and encoding each take a format name and refuse unknown names
 * with a message listing the valid ones. Sign records and envelopes are checked for exact member
 * order in their JSON, and an envelope must survive an encode, parse and encode cycle unchanged.
 */
#include "tools/crypto_format.h"

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "crypto/sm3.h"

namespace norvalith::tools {
namespace {

TEST(CryptoFormatTest, DecodeDataAcceptsEachFormat) {
  struct Case {
    std::string data, format, bytes;
  };
  // An empty format means raw; hex digits may be either case; base64 uses the standard alphabet
  // and accepts missing padding, as "YWI" and "YQ" show.
  const Case cases[] = {
      {"abc", "", "abc"},
      {"abc", "raw", "abc"},
      {"凭证", "raw", "凭证"},
      {"616263", "hex", "abc"},
      {"6A6b00", "hex", std::string("jk\0", 3)},
      {"", "hex", ""},
      {"YWJj", "base64", "abc"},
      {"YWI=", "base64", "ab"},
      {"YWI", "base64", "ab"},
      {"YQ", "base64", "a"},
      {"+/8=", "base64", "\xfb\xff"},
      {"", "base64", ""},
  };
  for (const auto& c : cases) {
    auto got = decodeData(c.data, c.format);
    ASSERT_TRUE(got) << c.data << " as " << c.format << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.data << " as " << c.format;
  }
}

TEST(CryptoFormatTest, DecodeDataRefusals) {
  struct Case {
    std::string data, format, prefix;
  };
  // Format names are case-sensitive. Hex errors give the offset of the first bad character, and
  // base64 refuses the URL-safe characters, a lone trailing character as in the 5-character
  // "YWJjZ", and padding before data. Only message prefixes are compared.
  const Case cases[] = {
      {"abc", "HEX", "unsupported data_format: HEX (valid: raw, base64, hex)"},
      {"abc", "utf8", "unsupported data_format: utf8 (valid: raw, base64, hex)"},
      {"abc", "hex", "invalid hex: odd length"},
      {"QQ", "hex", "invalid hex: non-hex character at offset 0"},
      {"00QQ", "hex", "invalid hex: non-hex character at offset 2"},
      {"YW-j", "base64", "invalid base64: "},
      {"YW_j", "base64", "invalid base64: "},
      {"YWJjZ", "base64", "invalid base64: "},
      {"YW=j", "base64", "invalid base64: "},
  };
  for (const auto& c : cases) {
    auto got = decodeData(c.data, c.format);
    ASSERT_FALSE(got) << c.data << " as " << c.format;
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u) << got.error().message();
  }
  // Error texts reach the log, so they never quote the data.
  auto hex = decodeData("00secret", "hex");
  ASSERT_FALSE(hex);
  EXPECT_EQ(hex.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(hex.error().message().find('\''), std::string::npos);
}

TEST(CryptoFormatTest, EncodeDecryptedPicksAndHonoursFormats) {
  struct Case {
    std::string plaintext, format, data, used;
  };
  const std::string binary("\xff\x00\x01", 3);
  // With no format given, valid UTF-8 comes out raw and anything else as base64; an explicit
  // format is honoured, even raw for binary.
  const Case cases[] = {
      {"héllo", "", "héllo", "raw"},
      {"", "", "", "raw"},
      {binary, "", "/wAB", "base64"},
      {"\xed\xa0\x80", "", "7aCA", "base64"},  // an encoded surrogate is not valid UTF-8
      {binary, "raw", binary, "raw"},
      {"abc", "base64", "YWJj", "base64"},
      {binary, "hex", "ff0001", "hex"},
  };
  for (const auto& c : cases) {
    auto got = encodeDecrypted(c.plaintext, c.format);
    ASSERT_TRUE(got) << c.format;
    EXPECT_EQ(got->data, c.data) << c.format;
    EXPECT_EQ(got->format, c.used) << c.format;
  }
  // Output format names are matched case-sensitively, and base64url is not offered.
  for (const char* bad : {"xml", "RAW", "base64url"}) {
    auto got = encodeDecrypted("abc", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("unsupported output_format: {} (valid: raw, base64, hex)", bad));
  }
}

TEST(CryptoFormatTest, SignOutputCarriesAVerifiableSignatureAndPlainHash) {
  auto pair = crypto::GenerateKeyPair().value();
  // The timestamp argument is Unix seconds, rendered in UTC with a Z suffix, and the time source
  // is reported as local.
  auto s = makeSignOutput(pair.priv, "abc", "linked", 1767225600).value();
  EXPECT_EQ(s.algorithm, "SM2");
  EXPECT_EQ(s.signer_public_key, crypto::PubkeyToHex(pair.pub));
  // The plain SM3 test vector of "abc": no ZA prefix in the published hash.
  EXPECT_EQ(s.data_hash, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(s.hash_algorithm, "SM3");
  EXPECT_EQ(s.timestamp, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.time_source, "local");
  EXPECT_EQ(s.vc_status, "linked");
  EXPECT_EQ(s.signature_value.size() % 4, 0u);  // padded standard Base64
  // The signature is standard Base64 of DER, verified over the raw data; a one-letter change must
  // fail verification.
  auto der = Base64Decode(s.signature_value).value();
  EXPECT_TRUE(crypto::SM2Verify(pair.pub, "abc", der));
  EXPECT_FALSE(crypto::SM2Verify(pair.pub, "abd", der));

  // The record's members must come out in this order.
  const std::string expected_order[] = {"algorithm", "signer_public_key", "data_hash", "hash_algorithm",
                                        "signature_value", "timestamp", "time_source", "vc_status"};
  const json::Record record = signOutputJSON(s);
  size_t i = 0;
  for (const auto& [name, value] : record.items()) EXPECT_EQ(name, expected_order[i++]);
}

TEST(CryptoFormatTest, EnvelopeRoundTripsThroughItsJSONText) {
  auto pair = crypto::GenerateKeyPair().value();
  // The embedded signature uses timestamp 0 and an empty status, so these values must also survive
  // the round trip.
  encryptedEnvelope e{"SM2", "Y2lwaGVy", crypto::PubkeyToHex(pair.pub),
                      makeSignOutput(pair.priv, "Y2lwaGVy", "", 0).value(), "pending"};
  const std::string text = json::Encode(envelopeJSON(e));
  EXPECT_EQ(text.rfind(R"({"algorithm":"SM2","encrypted_data":"Y2lwaGVy","sender_public_key":")", 0), 0u);
  auto back = parseEnvelope(text).value();
  // Parsing and re-encoding gives identical text, so no member is lost or reordered.
  EXPECT_EQ(json::Encode(envelopeJSON(back)), text);
}

TEST(CryptoFormatTest, EnvelopeParsingIsLenientOnMembersStrictOnTypes) {
  // Missing members default to empty strings, unknown ones are ignored, and a nested signature may
  // be partial.
  auto sparse = parseEnvelope(R"({"encrypted_data":"AAAA","extra":[1,2],"sender_signature":{"signature_value":"c2ln"}})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->encrypted_data, "AAAA");
  EXPECT_EQ(sparse->sender_public_key, "");
  EXPECT_EQ(sparse->sender_signature.signature_value, "c2ln");
  EXPECT_EQ(sparse->sender_signature.data_hash, "");
  EXPECT_TRUE(sparse->has_encrypted_data);

  // An empty text (an empty message) is told apart from a missing member.
  EXPECT_TRUE(parseEnvelope(R"({"encrypted_data":""})")->has_encrypted_data);
  EXPECT_FALSE(parseEnvelope(R"({"encrypted_data":null})")->has_encrypted_data);
  EXPECT_FALSE(parseEnvelope(R"({"algorithm":"SM2"})")->has_encrypted_data);

  // A top-level null parses as an empty envelope instead of failing.
  auto null_doc = parseEnvelope("null");
  ASSERT_TRUE(null_doc);
  EXPECT_FALSE(null_doc->has_encrypted_data);

  // Malformed JSON, a non-object, or a member of the wrong type is refused.
  for (const char* bad : {"", "not json", "[1]", R"({"encrypted_data":5})", R"({"sender_signature":"x"})",
                          R"({"sender_signature":{"signature_value":true}})"}) {
    EXPECT_FALSE(parseEnvelope(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvalith::tools
