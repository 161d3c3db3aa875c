// SM2 keys, their text and byte forms, encryption in its three C1 forms and
// DER signatures.
#include "crypto/sm2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "hex_support.h"

namespace norvalith::crypto {
namespace {

using testing_support::Hex;

// The curve order n, big-endian.
const std::string kOrder = Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");

// OrderMinus(1) gives n-1 and OrderMinus(2) gives n-2, the edge values for private scalars.
std::string OrderMinus(int k) {
  std::string v = kOrder;
  v.back() = static_cast<char>(static_cast<unsigned char>(v.back()) - k);  // no borrow: n ends in 0x23
  return v;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Records a failure if generation fails, then moves the pair out of the result.
KeyPair NewKeys() {
  auto kp = GenerateKeyPair();
  EXPECT_TRUE(kp.has_value());
  return std::move(kp).value();
}

// Short scalars are accepted, since DeserializePrivateKey takes fewer than 32 bytes, as
// PrivateKeyBytes shows.
PrivateKey KeyFromScalar(std::string_view hex) { return DeserializePrivateKey(Hex(hex)).value(); }

// A DER element with a short or two-byte long length.
std::string TLV(char tag, std::string_view body) {
  // Bodies under 0x80 bytes take one length byte; longer ones use 0x82 and two big-endian bytes,
  // so a 200-byte body gets 82 00 c8. Bodies must stay under 65536 bytes.
  std::string out(1, tag);
  if (body.size() < 0x80) {
    out += static_cast<char>(body.size());
  } else {
    out += '\x82';
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size() & 0xff);
  }
  return out + std::string(body);
}

std::string DERInteger(std::string_view be) {
  // Leading zero bytes are stripped, but at least one byte is kept, so zero encodes as a single
  // 00. A set top bit gets a 00 prefix so the integer stays positive.
  std::string v(be.substr(std::min(be.find_first_not_of('\0'), be.size() - 1)));
  if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
  return TLV(0x02, v);
}

// The same ciphertext with C1 compressed or in the DER form.
std::string Compressed(std::string_view ct) {
  // The input is 04 || X || Y followed by a 32-byte field at offset 65 and the rest from 97. The
  // prefix becomes 02 or 03 by the parity of Y's last byte at offset 64, and Y is dropped.
  const bool odd = static_cast<unsigned char>(ct[64]) & 1;
  return std::string(1, odd ? '\x03' : '\x02') + std::string(ct.substr(1, 32)) + std::string(ct.substr(65));
}

std::string DERForm(std::string_view ct) {
  // X and Y become minimal DER INTEGERs; the 32 bytes at 65 and the remainder from 97 become two
  // OCTET STRINGs, all inside one SEQUENCE.
  return TLV(0x30, DERInteger(ct.substr(1, 32)) + DERInteger(ct.substr(33, 32)) + TLV(0x04, ct.substr(65, 32)) +
                       TLV(0x04, ct.substr(97)));
}

// Each coordinate must print as 64 hex digits even with a leading zero byte, parsing the text must
// reproduce it, and an empty PublicKey prints as an empty string.
TEST(CryptoSM2, PubkeyTextKeepsLeadingZeroDigits) {
  // Expected texts computed by sm-crypto; d = 327 has X < 2^248, d = 107 has Y < 2^248.
  struct Case {
    std::string_view d;
    std::string_view text;
  } cases[] = {
      {"0147",
       "0400d062045840b1f4b0a64d6e6c5bc582079fc0af8c366eba632b35f5e217385b5032f04533c064a41a7616cbb528b168c79a247d46f1c"
       "3667e1a2f5921aca9a4"},
      {"6b",
       "043b3de05121ff3a36d9dcd23ac5c15de8d757ae92795b15410e1ecd9e46466a47007b8326ebd1926d5ab4cccacefee53ad6106c43e6eb"
       "5c91a11606102e19c39b"},
  };
  for (const auto& c : cases) {
    std::string text = PubkeyToHex(KeyFromScalar(c.d).Public());
    EXPECT_EQ(text, c.text);
    auto back = HexToPubkey(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(PubkeyToHex(*back), text);
  }
  EXPECT_EQ(PubkeyToHex(PublicKey()), "");
}

// Parsing accepts uppercase digits, and printing gives lowercase, so the round trip returns the
// original text.
TEST(CryptoSM2, HexToPubkeyAcceptsEitherCase) {
  KeyPair kp = NewKeys();
  std::string text = PubkeyToHex(kp.pub);
  auto parsed = HexToPubkey(Upper(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(PubkeyToHex(*parsed), text);
}

// Hex decoding is checked first, then the 65-byte length with the 0x04 prefix, then each
// coordinate's encoding, and finally the curve equation.
TEST(CryptoSM2, HexToPubkeyErrors) {
  const std::string good = PubkeyToHex(NewKeys().pub);
  const std::string p = "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff";
  const std::string x = good.substr(2, 64), y = good.substr(66);
  std::string y_off_curve = y;
  // Y's last digit becomes 0, or 1 if it was already 0, so this text differs from the valid key in
  // Y alone.
  y_off_curve.back() = y_off_curve.back() == '0' ? '1' : '0';
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good.substr(2), "invalid pubkey: expected 65 bytes with 0x04 prefix, got 64 bytes"},
      {"02" + good.substr(2), "invalid pubkey: expected 65 bytes with 0x04 prefix, got 65 bytes"},
      {good + "00", "invalid pubkey: expected 65 bytes with 0x04 prefix, got 66 bytes"},
      {"", "invalid pubkey: expected 65 bytes with 0x04 prefix, got 0 bytes"},
      {good.substr(1), "hex decode pubkey: encoding/hex: odd length hex string"},
      {"04" + x + y.substr(0, 62) + "zz", "hex decode pubkey: "},
      {"04" + p + y, "invalid P256 element encoding"},
      {"04" + x + p, "invalid P256 element encoding"},
      {"04" + x + y_off_curve, "point not on SM2 P256 curve"},
  };
  for (const auto& c : cases) {
    auto r = HexToPubkey(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A case ending in ": " checks only the prefix, leaving the decoder's own detail for a bad
    // digit unpinned.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// A fingerprint is 14 characters: three groups of four uppercase hex digits, with hyphens at 4 and
// 9.
TEST(CryptoSM2, FingerprintShape) {
  for (int i = 0; i < 8; ++i) {
    std::string text = PubkeyToHex(NewKeys().pub);
    std::string fp = PubkeyFingerprint(text);
    ASSERT_EQ(fp.size(), 14u) << fp;
    for (size_t j = 0; j < fp.size(); ++j) {
      if (j == 4 || j == 9) {
        EXPECT_EQ(fp[j], '-') << fp;
      } else {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[j])) || (fp[j] >= 'A' && fp[j] <= 'F')) << fp;
      }
    }
    EXPECT_NE(PubkeyFingerprint(Upper(text)), fp) << "the digest is over the text as given";
  }
}

// Short inputs are left-padded to 32 bytes on output, and a 33-byte input with a zero first byte
// is accepted. Accepted scalars here run from 1 to n-2; zero, n-1, n and any 33-byte input with a
// nonzero first byte all fail with one message.
TEST(CryptoSM2, PrivateKeyBytes) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string_view serialized;  // hex of SerializePrivateKey when ok
  } cases[] = {
      {Hex("01"), true, "0000000000000000000000000000000000000000000000000000000000000001"},
      {Hex("00000147"), true, "0000000000000000000000000000000000000000000000000000000000000147"},
      {std::string(1, '\0') + OrderMinus(2), true,
       "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121"},
      {"", false, ""},
      {std::string(32, '\0'), false, ""},
      {OrderMinus(1), false, ""},
      {kOrder, false, ""},
      {std::string(33, '\xff'), false, ""},
      {"\x01" + std::string(32, '\0'), false, ""},
  };
  for (const auto& c : cases) {
    auto key = DeserializePrivateKey(c.bytes);
    EXPECT_EQ(key.has_value(), c.ok) << HexEncode(c.bytes);
    if (key) {
      EXPECT_EQ(HexEncode(SerializePrivateKey(*key)), c.serialized);
    } else {
      EXPECT_EQ(key.error().message(), "sm2: invalid private key");
    }
  }
}

// A serialized key is 32 bytes and must deserialize to the same public key.
TEST(CryptoSM2, GeneratedKeysRoundTripThroughBytes) {
  for (int i = 0; i < 8; ++i) {
    KeyPair kp = NewKeys();
    std::string bytes = SerializePrivateKey(kp.priv);
    ASSERT_EQ(bytes.size(), 32u);
    auto back = DeserializePrivateKey(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(PubkeyToHex(back->Public()), PubkeyToHex(kp.pub));
  }
}

// The sizes cross 32 bytes. Ciphertext is 97 bytes longer than the message and starts with 04, and
// decryption must accept the raw, compressed and DER forms alike.
TEST(CryptoSM2, EncryptDecryptRoundTrip) {
  KeyPair kp = NewKeys();
  for (size_t n : {1, 31, 32, 33, 1000}) {
    std::string msg(n, '\0');
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<char>(i * 13 + n);
    auto ct = SM2Encrypt(kp.pub, msg);
    ASSERT_TRUE(ct.has_value()) << ct.error().message();
    ASSERT_EQ(ct->size(), 97 + n);
    EXPECT_EQ((*ct)[0], '\x04');
    for (const std::string& form : {*ct, Compressed(*ct), DERForm(*ct)}) {
      auto pt = SM2Decrypt(kp.priv, form);
      ASSERT_TRUE(pt.has_value()) << n << ": " << pt.error().message();
      EXPECT_EQ(*pt, msg);
    }
  }
}

// An empty plaintext gives an empty ciphertext, not an error or a 97-byte blob.
TEST(CryptoSM2, EmptyPlaintextGivesEmptyCiphertext) {
  auto ct = SM2Encrypt(NewKeys().pub, "");
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(*ct, "");
}

// Below 66 bytes the input is too short. From 66 bytes on, including 96 and 97 bytes with no
// message part, every failure gives the same decryption error, as do the wrong key, an absent key
// and bad prefixes.
TEST(CryptoSM2, DecryptFailures) {
  KeyPair a = NewKeys(), b = NewKeys();
  const std::string ct = SM2Encrypt(a.pub, "a secret of some length").value();
  const std::string too_short = "sm2: ciphertext too short";
  const std::string failed = "sm2: decryption error";
  // Replaces only the prefix byte and keeps the rest of the ciphertext.
  auto with_first = [&](char c) { return std::string(1, c) + ct.substr(1); };
  std::string der = DERForm(ct);
  struct Case {
    std::string name;
    std::string input;
    std::string error;
    const PrivateKey* key;
  } cases[] = {
      {"empty", "", too_short, &a.priv},
      {"one byte", "\x04", too_short, &a.priv},
      {"65 bytes", ct.substr(0, 65), too_short, &a.priv},
      {"66 bytes", ct.substr(0, 66), failed, &a.priv},
      {"96 bytes", ct.substr(0, 96), failed, &a.priv},
      {"97 bytes, empty C2", ct.substr(0, 97), failed, &a.priv},
      {"wrong key", ct, failed, &b.priv},
      {"absent key", ct, failed, nullptr},
      {"first byte 0x05", with_first('\x05'), failed, &a.priv},
      {"first byte 0x00", with_first('\0'), failed, &a.priv},
      {"C1 off the curve", ct.substr(0, 64) + static_cast<char>(ct[64] ^ 1) + ct.substr(65), failed, &a.priv},
      {"DER with trailing byte", der + '\0', failed, &a.priv},
      {"DER truncated", der.substr(0, der.size() - 1), failed, &a.priv},
  };
  // A default-constructed PrivateKey is used for the absent-key case, which must fail like a wrong
  // key.
  const PrivateKey absent;
  for (const auto& c : cases) {
    auto r = SM2Decrypt(c.key ? *c.key : absent, c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // Flipping the low bit of any byte from offset 65 onward must fail decryption with the generic
  // error.
  for (size_t i = 65; i < ct.size(); ++i) {
    std::string flipped = ct;
    flipped[i] ^= 0x01;
    auto r = SM2Decrypt(a.priv, flipped);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().message(), failed);
  }
}

TEST(CryptoSM2, SignVerify) {
  KeyPair a = NewKeys(), b = NewKeys();
  const std::string msg = "sign me";
  // The signature is a DER SEQUENCE with a one-byte length, so its total size is that length plus
  // two.
  const std::string sig = SM2Sign(a.priv, msg).value();
  EXPECT_EQ(sig[0], '\x30');
  EXPECT_EQ(static_cast<size_t>(sig[1]) + 2, sig.size());
  struct Case {
    std::string name;
    const PublicKey& key;
    std::string msg;
    std::string sig;
    bool valid;
  } cases[] = {
      {"genuine", a.pub, msg, sig, true},
      {"empty message", a.pub, "", SM2Sign(a.priv, "").value(), true},
      {"other key", b.pub, msg, sig, false},
      {"other message", a.pub, msg + ".", sig, false},
      {"trailing byte", a.pub, msg, sig + '\0', false},
      {"truncated", a.pub, msg, sig.substr(0, sig.size() - 1), false},
      {"empty signature", a.pub, msg, "", false},
      {"absent key", PublicKey(), msg, sig, false},
  };
  // A changed key or message, an extra or missing signature byte and an absent key all fail, while
  // an empty message signs and verifies.
  for (const auto& c : cases) EXPECT_EQ(SM2Verify(c.key, c.msg, c.sig), c.valid) << c.name;
  // Signing with a default PrivateKey returns an error.
  EXPECT_FALSE(SM2Sign(PrivateKey(), msg).has_value());
}

// One key pair used from many threads at once.
TEST(CryptoSM2, SharedKeysAcrossThreads) {
  // Eight threads share one pair, and each runs sign, encrypt, verify and decrypt 20 times. A
  // thread sets only its own ok slot, and only after every round succeeds, so no locking is needed
  // and a failure names its thread.
  KeyPair kp = NewKeys();
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      std::string msg = "thread " + std::to_string(t);
      for (int i = 0; i < 20; ++i) {
        auto sig = SM2Sign(kp.priv, msg);
        auto ct = SM2Encrypt(kp.pub, msg);
        if (!sig || !ct || !SM2Verify(kp.pub, msg, *sig)) return;
        auto pt = SM2Decrypt(kp.priv, *ct);
        if (!pt || *pt != msg) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < ok.size(); ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
}

}  // namespace
}  // namespace norvalith::crypto
