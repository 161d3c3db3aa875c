// The sealed format, checked against a reader and writer in this file that
// follow the byte layout and use OpenSSL directly (SM3, SM4-ECB, SM4-CTR,
// HMAC), sharing no code with crypto/.
#include "crypto/sealed.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/encoding.h"

namespace norvalith::crypto {
namespace {

// Every authentication failure, including a bad version byte or a wrong HMAC key, must produce
// exactly this text.
const std::string kMAC = "hmac verification failed: data may be corrupted or tampered";

// --- Reference pieces, from the layout alone. ---

const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One-shot SM3 through OpenSSL's EVP_Digest; the digest is always 32 bytes.
std::string Digest(std::string_view data) {
  unsigned char out[32];
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, nullptr, EVP_sm3(), nullptr), 1);
  return {reinterpret_cast<char*>(out), 32};
}

// HMAC-SM3 through OpenSSL; the length comes back from the library and is 32 for SM3.
std::string RefHMAC(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EXPECT_NE(HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), U8(data), data.size(), out, &len), nullptr);
  return {reinterpret_cast<char*>(out), len};
}

// Padding is off, so output length equals input length: ECB on whole blocks and CTR on any length.
// The buffer keeps 16 spare bytes for the final call and is trimmed to what Update and Final
// wrote. An empty iv passes null, since ECB takes none.
std::string RunCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, U8(key), iv.empty() ? nullptr : U8(iv)), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, U8(in),
                              static_cast<int>(in.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

// Block 0 = SM4(IV); block j = SM4(block j-1 + 1), the sum taken as a
// 128-bit big-endian integer.
std::string RefKeystream(std::string_view key, std::string_view iv, size_t n) {
  // s starts as the IV and is replaced by each encrypted block, so the increment below applies to
  // the previous output, not to the IV: block 1 is SM4(SM4(IV)+1).
  std::string out, s(iv);
  while (out.size() < n) {
    s = RunCipher(EVP_sm4_ecb(), key, "", s);
    out += s;
    // Adds one to s as a big-endian number by bumping the last byte and carrying left only while a
    // byte wraps to zero, so ..12 ff becomes ..13 00.
    for (int i = 15; i >= 0 && ++s[i] == 0; --i) {
    }
  }
  // Whole blocks are produced and then cut to n, so a 17-byte request uses two blocks.
  out.resize(n);
  return out;
}

// XORs a with b byte by byte; b must be at least as long as a.
std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

// Opens a current-layout blob: 0x01 || IV || ciphertext || HMAC(IV || ciphertext).
std::optional<std::string> RefOpen(std::string_view blob, std::string_view key, std::string_view hmac_key) {
  // 49 bytes is the smallest current blob: the version byte, a 16-byte IV and a 32-byte MAC around
  // an empty ciphertext.
  if (blob.size() < 49 || blob[0] != '\x01') return std::nullopt;
  // covered drops the version byte and the 32-byte MAC: for a 60-byte blob it is bytes 1 through
  // 27, 27 bytes in all.
  std::string_view covered = blob.substr(1, blob.size() - 33);
  // The MAC is checked before anything is decrypted, and it covers only the IV and ciphertext, not
  // the version byte.
  if (RefHMAC(hmac_key, covered) != blob.substr(blob.size() - 32)) return std::nullopt;
  std::string_view iv = covered.substr(0, 16), ct = covered.substr(16);
  return Xor(std::string(ct), RefKeystream(key, iv, ct.size()));
}

// A legacy blob: IV || keystream-encrypted `content` || HMAC; `content`
// carries whatever padding the case wants.
std::string RefLegacy(std::string_view content, std::string_view key, std::string_view hmac_key,
                      std::string_view iv) {
  // No version byte precedes the IV, and content is encrypted with no padding added, so each case
  // supplies its own pad bytes.
  std::string covered = std::string(iv) + Xor(std::string(content), RefKeystream(key, iv, content.size()));
  return covered + RefHMAC(hmac_key, covered);
}

std::string PKCS7(std::string s) {
  // Always adds 1 to 16 bytes: 5 bytes get eleven 0x0b bytes, and 16 bytes get a whole extra block
  // of 0x10.
  size_t pad = 16 - s.size() % 16;
  return s + std::string(pad, static_cast<char>(pad));
}

// --- Tests. ---

struct CryptoSealed : ::testing::Test {
  // A fixed 16-byte SM4 key and a 32-byte HMAC key, shared by every fixture test.
  std::string key = HexDecode("00112233445566778899aabbccddeeff").value();
  std::string hmac_key = std::string(32, '\x42');
  std::string iv = HexDecode("02030405060708090a0b0c0d0e0f1011").value();  // first byte is not 0x01

  // Seals pt through the library under the fixture keys and unwraps the result.
  std::string Seal(std::string_view pt) { return SM4EncryptVC(pt, key, hmac_key).value(); }
};

// Material is checked before salt, so empty material wins even with a bad salt; the salt must be
// exactly 32 bytes, and 31, 33 and 0 are all refused.
TEST(CryptoSealedKeys, DeriveFileKeyErrorsInOrder) {
  struct Case {
    std::string material, salt, error;
  } cases[] = {
      {"", std::string(31, 's'), "key material must not be empty"},
      {"", std::string(32, 's'), "key material must not be empty"},
      {"m", std::string(31, 's'), "salt must be 32 bytes"},
      {"m", std::string(33, 's'), "salt must be 32 bytes"},
      {"m", "", "salt must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = DeriveFileKey(c.material, c.salt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The label lengths are pinned because the labels are hashed into the derivation; every byte must
// be printable ASCII other than space.
TEST(CryptoSealedKeys, LabelsAreDistinctFixedLengthASCII) {
  EXPECT_EQ(kSealMasterLabel.size(), 10u);
  EXPECT_EQ(kSealEncLabel.size(), 7u);
  EXPECT_EQ(kSealMACLabel.size(), 8u);
  EXPECT_NE(kSealEncLabel, kSealMACLabel);
  for (auto label : {kSealMasterLabel, kSealEncLabel, kSealMACLabel}) {
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
  }
}

TEST(CryptoSealedKeys, DerivationFollowsTheLayout) {
  const std::string material = "agent-7" + std::string("label", 5);
  const std::string salt(32, '\x07'), other_salt(32, '\x08');
  // Big-endian 32-bit counters for the two KDF rounds.
  std::string counter1("\0\0\0\1", 4), counter2("\0\0\0\2", 4);
  // The 48-byte master key comes from two rounds of Digest(material || counter || salt || master
  // label), keeping all 32 bytes of the first and 16 of the second.
  std::string master = Digest(material + counter1 + salt + std::string(kSealMasterLabel)) +
                       Digest(material + counter2 + salt + std::string(kSealMasterLabel)).substr(0, 16);

  auto keys = DeriveFileKey(material, salt);
  ASSERT_TRUE(keys.has_value()) << keys.error().message();
  // The SM4 key is the first 16 bytes of SM3(master || enc label), and the HMAC key is all 32
  // bytes of SM3(master || MAC label).
  EXPECT_EQ(keys->sm4_key, Digest(master + std::string(kSealEncLabel)).substr(0, 16));
  EXPECT_EQ(keys->hmac_key, Digest(master + std::string(kSealMACLabel)));

  // Derivation gives the same keys for the same inputs, and both keys change when only the salt
  // changes.
  auto again = DeriveFileKey(material, salt).value();
  EXPECT_EQ(again.sm4_key, keys->sm4_key);
  EXPECT_EQ(again.hmac_key, keys->hmac_key);
  auto other = DeriveFileKey(material, other_salt).value();
  EXPECT_NE(other.sm4_key, keys->sm4_key);
  EXPECT_NE(other.hmac_key, keys->hmac_key);
}

// Moving FileKeys must leave both source keys empty, and Wipe must leave its string empty.
TEST(CryptoSealedKeys, MovedFromKeysAreEmpty) {
  FileKeys a = DeriveFileKey("m", std::string(32, 's')).value();
  const std::string sm4 = a.sm4_key;
  FileKeys b(std::move(a));
  EXPECT_EQ(b.sm4_key, sm4);
  EXPECT_TRUE(a.sm4_key.empty() && a.hmac_key.empty());
  std::string secret = "secret";
  Wipe(secret);
  EXPECT_TRUE(secret.empty());
}

TEST_F(CryptoSealed, SealThenOpenBothWays) {
  // The sizes straddle the 16-byte block: empty, one byte, one short, exact, one over and two
  // blocks. The blob is always the plaintext plus 49 bytes, with no padding.
  for (size_t n : {0, 1, 15, 16, 17, 32, 33, 1000}) {
    std::string pt(n, '\0');
    for (size_t i = 0; i < n; ++i) pt[i] = static_cast<char>(i * 31 + 7);
    std::string blob = Seal(pt);
    EXPECT_EQ(blob.size(), n + 49);
    // Each blob is opened both by the independent reader and by the library.
    EXPECT_EQ(RefOpen(blob, key, hmac_key), pt) << n;
    auto opened = SM4DecryptVC(blob, key, hmac_key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, pt);
  }
  // Two seals of the same text differ because each one draws a fresh IV.
  EXPECT_NE(Seal("same"), Seal("same")) << "each blob has its own IV";
}

// The blob's ciphertext is standard SM4-CTR. The library agrees with it on the first block only,
// which shows that its second block is not SM4(IV+1).
TEST_F(CryptoSealed, KeystreamIsChainedNotCounterMode) {
  const std::string pt(32, 'p');
  std::string covered = iv + RunCipher(EVP_sm4_ctr(), key, iv, pt);
  std::string ctr_blob = "\x01" + covered + RefHMAC(hmac_key, covered);
  auto opened = SM4DecryptVC(ctr_blob, key, hmac_key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->substr(0, 16), pt.substr(0, 16)) << "block 0 is SM4(IV) in both";
  EXPECT_NE(opened->substr(16), pt.substr(16)) << "block 1 is SM4(SM4(IV)+1), not SM4(IV+1)";
}

TEST_F(CryptoSealed, AnyChangedByteFailsTheMAC) {
  const std::string blob = Seal("forty bytes of plaintext, more or less..");
  // Starting at 1 skips the version byte, which is tried below; flipping the top bit of any IV,
  // ciphertext or MAC byte must be caught.
  for (size_t i = 1; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] ^= 0x80;
    auto r = SM4DecryptVC(bad, key, hmac_key);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().message(), kMAC) << "byte " << i;
  }
  // Any version byte other than 0x01 must also give the MAC message rather than a separate version
  // error.
  for (char version : {'\x00', '\x02', '\xff'}) {
    std::string bad = blob;
    bad[0] = version;
    auto r = SM4DecryptVC(bad, key, hmac_key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kMAC) << "version " << int(version);
  }
  // A correct blob opened under a different HMAC key fails the same way.
  auto wrong_key = SM4DecryptVC(blob, key, std::string(32, '\x43'));
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message(), kMAC);
}

// Legacy plaintext has PKCS#7 padding removed only when it is well formed: the last byte is 1 to
// 16, no larger than the data, and all of its pad bytes are equal. Otherwise the bytes come back
// unchanged, as the zero, 0x11, mixed and overlong cases show, and whole-block alignment is not
// required.
TEST_F(CryptoSealed, LegacyLayoutIsRead) {
  struct Case {
    std::string name;
    std::string content;  // encrypted as is
    std::string expected;
  } cases[] = {
      {"padded text", PKCS7("hello"), "hello"},
      {"full padding block", PKCS7(std::string(16, 'x')), std::string(16, 'x')},
      {"IV and MAC only", "", ""},
      {"two pad bytes", "x\x02\x02", "x"},
      {"last byte zero", std::string("abc\0", 4), std::string("abc\0", 4)},
      {"last byte above 16", "abc\x11", "abc\x11"},
      {"pad bytes differ", "ab\x01\x03\x03", "ab\x01\x03\x03"},
      {"pad longer than data", "\x05\x05", "\x05\x05"},
  };
  for (const auto& c : cases) {
    std::string blob = RefLegacy(c.content, key, hmac_key, iv);
    auto r = SM4DecryptVC(blob, key, hmac_key);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// A legacy blob of at least 49 bytes whose IV begins with 0x01 is parsed as the current layout.
// The MAC is then taken over the wrong span and fails, and no legacy reading is tried afterwards.
TEST_F(CryptoSealed, LegacyBlobStartingWithVersionByteIsReadAsCurrent) {
  std::string iv1 = iv;
  iv1[0] = '\x01';
  auto r = SM4DecryptVC(RefLegacy(PKCS7("hello"), key, hmac_key, iv1), key, hmac_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kMAC);
}

// The key length is checked before the blob length. Under 48 bytes is too short, since even a
// legacy blob needs a 16-byte IV and a 32-byte MAC.
TEST_F(CryptoSealed, InputErrors) {
  struct Case {
    std::string name;
    std::string blob;
    std::string sm4_key;
    std::string error;
  } cases[] = {
      {"15-byte key", Seal("x"), key.substr(0, 15), "sm4 key must be 16 bytes"},
      {"17-byte key", Seal("x"), key + "k", "sm4 key must be 16 bytes"},
      {"key checked first", "", key.substr(0, 15), "sm4 key must be 16 bytes"},
      {"empty", "", key, "input too short"},
      {"47 bytes", std::string(47, '\x02'), key, "input too short"},
      // Under 49 bytes the version byte is not recognised, so 48 bytes are
      // a legacy IV and MAC.
      {"48 bytes from 0x01", "\x01" + std::string(47, '\x02'), key, kMAC},
  };
  for (const auto& c : cases) {
    auto r = SM4DecryptVC(c.blob, c.sm4_key, hmac_key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Sealing enforces the same 16-byte SM4 key rule.
  for (std::string bad_key : {key.substr(0, 15), key + "k"}) {
    auto r = SM4EncryptVC("x", bad_key, hmac_key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sm4 key must be 16 bytes");
  }
}

}  // namespace
}  // namespace norvalith::crypto
