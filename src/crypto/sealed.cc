/*
 * Derives per-file SM4 and HMAC-SM3 keys from key material and a 32-byte salt, then seals data as
 * version byte, IV, keystream ciphertext and a MAC over IV and ciphertext. Keystream wraps an
 * SM4-ECB context used as a raw block function; the same Apply call encrypts and decrypts, since
 * XOR undoes itself. Decryption recomputes and compares the MAC before any keystream work, and
 * also reads a legacy layout without the version byte whose plaintext carries PKCS#7 padding.
 * FileKeys and Wipe scrub keys and intermediate buffers.
 */
#include "crypto/sealed.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "crypto/ossl.h"
#include "crypto/random.h"
#include "crypto/sm3.h"
#include "crypto/sm3_internal.h"

namespace norvalith::crypto {
namespace {

// The label lengths are pinned because the labels are hashed into every derived key, so any edit
// to them changes every key.
static_assert(kSealMasterLabel.size() == 10 && kSealEncLabel.size() == 7 && kSealMACLabel.size() == 8);

constexpr size_t kBlock = 16;
constexpr size_t kSM4KeySize = 16;
constexpr size_t kSaltSize = 32;
constexpr size_t kMasterSize = 48;
constexpr unsigned char kVersion = 0x01;
// The shortest body that can pass the MAC check is a whole IV plus a whole MAC with no ciphertext
// bytes.
constexpr size_t kMinBody = kBlock + kSM3Size;  // IV || MAC, without the version byte

using ossl::U8;

// The keystream: S starts as the IV; each step replaces S by SM4(S), uses it,
// then adds one to S. Unlike CTR, the incremented value is the previous
// keystream block, so blocks cannot be computed independently.
class Keystream {
 public:
  Status Init(std::string_view key) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    // Padding is off because Apply feeds exactly one block per call and requires exactly one block
    // back.
    if (!ctx_ || EVP_EncryptInit_ex2(ctx_.get(), ossl::SM4ECB(), U8(key), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1) {
      return Wrapf("sm4 cipher", ossl::LastError("init SM4"));
    }
    return {};
  }

  // out = in XOR keystream(iv); out may equal in.
  Status Apply(const unsigned char* iv, const unsigned char* in, unsigned char* out, size_t n) {
    std::array<unsigned char, kBlock> s;
    std::copy_n(iv, kBlock, s.begin());
    Status status;
    for (size_t off = 0; off < n; off += kBlock) {
      int len = 0;
      // Input and output are the same array, so S is encrypted in place and becomes the current
      // keystream block.
      if (EVP_EncryptUpdate(ctx_.get(), s.data(), &len, s.data(), kBlock) != 1 || len != kBlock) {
        status = Wrapf("sm4 cipher", ossl::LastError("encrypt block"));
        break;
      }
      // The final block may be partial: for n = 20 the second pass uses only the first 4 bytes of
      // S.
      size_t take = std::min(kBlock, n - off);
      for (size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ s[i];
      // Adds one to S as a 128-bit big-endian number, walking back from the last byte and stopping
      // at the first byte that does not wrap to zero; ... 0x12 0xFF becomes ... 0x13 0x00.
      for (size_t i = kBlock; i-- > 0 && ++s[i] == 0;) {
      }
    }
    // S holds keystream, so it is cleared on success and on a failed block alike.
    OPENSSL_cleanse(s.data(), s.size());
    return status;
  }

 private:
  ossl::CipherCtx ctx_;
};

// The first part of SM3(master || label), as many bytes as `out` holds.
void Derive(std::string_view master, std::string_view label, std::string& out, size_t n) {
  std::array<unsigned char, kSM3Size> digest;
  SM3Ctx().Update(master).Update(label).Final(digest.data());
  // n must not exceed the SM3 digest size; only the first n digest bytes are copied.
  out.assign(reinterpret_cast<const char*>(digest.data()), n);
  OPENSSL_cleanse(digest.data(), digest.size());
}

}  // namespace

// The moved-from strings are wiped because a move of a short std::string copies its bytes and
// leaves them in the source.
FileKeys::FileKeys(FileKeys&& other) noexcept
    : sm4_key(std::move(other.sm4_key)), hmac_key(std::move(other.hmac_key)) {
  Wipe(other.sm4_key);
  Wipe(other.hmac_key);
}

// The old keys are wiped before being replaced, and the self-move guard keeps a self-assignment
// from wiping the keys it would keep.
FileKeys& FileKeys::operator=(FileKeys&& other) noexcept {
  if (this != &other) {
    Wipe(sm4_key);
    Wipe(hmac_key);
    sm4_key = std::move(other.sm4_key);
    hmac_key = std::move(other.hmac_key);
    Wipe(other.sm4_key);
    Wipe(other.hmac_key);
  }
  return *this;
}

FileKeys::~FileKeys() {
  Wipe(sm4_key);
  Wipe(hmac_key);
}

// Used by FileKeys, DeriveFileKey and SM4DecryptVC; the string is left empty afterwards.
void Wipe(std::string& secret) {
  // Growing to the capacity first also covers bytes beyond size() that a
  // move or a shrink left behind in the buffer.
  secret.resize(secret.capacity());
  // OPENSSL_cleanse is used rather than memset so the stores are not removed as dead writes.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

Result<FileKeys> DeriveFileKey(std::string_view key_material, std::string_view salt) {
  if (key_material.empty()) return Fail("key material must not be empty");
  if (salt.size() != kSaltSize) return Fail("salt must be 32 bytes");
  // The 48-byte master is an intermediate only; each subkey is then SM3(master || its label), so
  // the two subkeys differ by label alone.
  auto master = SM3KDF(key_material, salt, kSealMasterLabel, kMasterSize);
  if (!master) return Wrapf("kdf master key", master.error());
  FileKeys keys;
  Derive(*master, kSealEncLabel, keys.sm4_key, kSM4KeySize);
  Derive(*master, kSealMACLabel, keys.hmac_key, kSM3Size);
  // The master is wiped as soon as both subkeys exist; keys is moved into the result, whose move
  // constructor wipes the local copy.
  Wipe(*master);
  return keys;
}

Result<std::string> SM4EncryptVC(std::string_view plaintext, std::string_view sm4_key, std::string_view hmac_key) {
  if (sm4_key.size() != kSM4KeySize) return Fail("sm4 key must be 16 bytes");
  auto iv = RandomBytes(kBlock);
  if (!iv) return Wrapf("generate iv", iv.error());
  Keystream ks;
  if (auto st = ks.Init(sm4_key); !st) return std::unexpected(st.error());

  std::string blob;
  // Reserving the final size avoids reallocation while the version byte, IV, ciphertext and MAC
  // are appended in turn.
  blob.reserve(1 + kBlock + plaintext.size() + kSM3Size);
  blob.push_back(static_cast<char>(kVersion));
  blob += *iv;
  // Makes room so Apply can write the ciphertext directly after the version byte and IV.
  blob.resize(1 + kBlock + plaintext.size());
  if (auto st = ks.Apply(U8(*iv), U8(plaintext), U8(blob) + 1 + kBlock, plaintext.size()); !st) {
    return std::unexpected(st.error());
  }
  // The MAC input starts after the version byte, matching SM4DecryptVC, which computes it over the
  // body without that byte.
  blob += sm3HMAC(hmac_key, std::string_view(blob).substr(1));
  return blob;
}

Result<std::string> SM4DecryptVC(std::string_view blob, std::string_view sm4_key, std::string_view hmac_key) {
  if (sm4_key.size() != kSM4KeySize) return Fail("sm4 key must be 16 bytes");
  // Anything too short for a versioned blob or not starting with the version byte is read as
  // legacy; a 48-byte blob beginning 0x01 is legacy, since the versioned form needs at least 49.
  const bool legacy = !(blob.size() >= 1 + kMinBody && static_cast<unsigned char>(blob[0]) == kVersion);
  std::string_view body = legacy ? blob : blob.substr(1);
  if (body.size() < kMinBody) return Fail("input too short");

  // covered is IV || ciphertext, the exact range the MAC was computed over; the last 32 bytes are
  // the MAC.
  std::string_view covered = body.substr(0, body.size() - kSM3Size);
  std::string_view mac = body.substr(covered.size());
  std::string expected = sm3HMAC(hmac_key, covered);
  // The comparison runs in constant time, and decryption only starts after it succeeds.
  if (CRYPTO_memcmp(expected.data(), mac.data(), kSM3Size) != 0) {
    return Fail("hmac verification failed: data may be corrupted or tampered");
  }

  Keystream ks;
  if (auto st = ks.Init(sm4_key); !st) return std::unexpected(st.error());
  // The first 16 bytes of covered are the IV passed to Apply; the rest is ciphertext, possibly
  // empty.
  std::string_view ciphertext = covered.substr(kBlock);
  std::string plaintext(ciphertext.size(), '\0');
  if (auto st = ks.Apply(U8(covered), U8(ciphertext), U8(plaintext), ciphertext.size()); !st) {
    // Partially decrypted bytes are wiped before the error is returned.
    Wipe(plaintext);
    return std::unexpected(st.error());
  }

  // Legacy blobs carry PKCS#7 padding; a malformed one is kept as data.
  if (legacy && !plaintext.empty()) {
    // The last byte gives the pad length; with a final byte 0x03 and the last three bytes all
    // 0x03, three bytes are removed. Any other ending leaves the plaintext unchanged.
    const size_t pad = static_cast<unsigned char>(plaintext.back());
    if (pad >= 1 && pad <= kBlock && pad <= plaintext.size() &&
        std::all_of(plaintext.end() - static_cast<std::ptrdiff_t>(pad), plaintext.end(),
                    [&](char c) { return static_cast<unsigned char>(c) == pad; })) {
      plaintext.resize(plaintext.size() - pad);
    }
  }
  return plaintext;
}

}  // namespace norvalith::crypto
