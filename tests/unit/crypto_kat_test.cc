// Known-answer tests: published SM3, SM4 and SM2 vectors (the SM2 ones are the
// recommended-curve examples of GB/T 32918.5 / GM/T 0003.5), and HMAC-SM3
// checked against OpenSSL's own HMAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "hex_support.h"
#include "crypto/sealed.h"
#include "crypto/sm2.h"
#include "crypto/sm2_internal.h"
#include "crypto/sm3.h"

namespace norvalith::crypto {
namespace {

using testing_support::Hex;

// The key pair, ephemeral scalar and messages of the published SM2 examples.
constexpr std::string_view kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
constexpr std::string_view kPub =
    "04"
    "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";
constexpr std::string_view kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";

TEST(CryptoKAT, SM3) {
  struct Case {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {[] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "abcd";
         return s;
       }(),
       "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(SM3Hash(c.input)), c.digest) << c.input;
}

// The first keystream block of a sealed blob is SM4_key(IV); with key and IV
// set to the published SM4 example, opening 16 zero bytes yields its ciphertext.
TEST(CryptoKAT, SM4BlockThroughFirstKeystreamBlock) {
  const std::string key = Hex("0123456789abcdeffedcba9876543210");
  const std::string hmac_key(32, '\x5a');
  std::string covered = key + std::string(16, '\0');  // IV || ciphertext
  std::string blob = "\x01" + covered + sm3HMAC(hmac_key, covered);
  auto plain = SM4DecryptVC(blob, key, hmac_key);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(HexEncode(*plain), "681edf34d206965e86b3e94f536e4246");
}

TEST(CryptoKAT, SM2PublicKeyFromPrivate) {
  auto priv = DeserializePrivateKey(Hex(kD));
  ASSERT_TRUE(priv.has_value()) << priv.error().message();
  EXPECT_EQ(PubkeyToHex(priv->Public()), kPub);
}

TEST(CryptoKAT, SM2EncryptionWithFixedK) {
  // C1 || C3 || C2 assembled from the published x1, y1, C3 and C2.
  const std::string expected = Hex(
      "04"
      "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
      "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
      "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
      "21886CA989CA9C7D58087307CA93092D651EFA");
  auto pub = HexToPubkey(kPub);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  auto ct = internal::SM2EncryptWithK(*pub, "encryption standard", Hex(kK));
  ASSERT_TRUE(ct.has_value()) << ct.error().message();
  EXPECT_EQ(HexEncode(*ct), HexEncode(expected));

  auto priv = DeserializePrivateKey(Hex(kD));
  ASSERT_TRUE(priv.has_value());
  auto plain = SM2Decrypt(*priv, expected);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, "encryption standard");
}

TEST(CryptoKAT, SM2PublishedSignatureVerifies) {
  // DER SEQUENCE { r, s }; both have the top bit set, hence the 0x00 prefixes.
  const std::string sig = Hex(
      "3046"
      "022100F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
      "022100B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
  auto pub = HexToPubkey(kPub);
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(SM2Verify(*pub, "message digest", sig));
  EXPECT_FALSE(SM2Verify(*pub, "message digesT", sig));
  std::string bad = sig;
  bad.back() ^= 1;
  EXPECT_FALSE(SM2Verify(*pub, "message digest", bad));
}

TEST(CryptoKAT, HMACMatchesOpenSSL) {
  const std::string message = "The quick brown fox jumps over the lazy dog";
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(key_len, '\0');
    for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<char>(i * 7 + 1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    ASSERT_NE(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len),
              nullptr);
    EXPECT_EQ(sm3HMAC(key, message), std::string(reinterpret_cast<char*>(mac), mac_len)) << key_len;
  }
}

}  // namespace
}  // namespace norvalith::crypto
