/*
 * Wraps OpenSSL's SM3 digest in a chaining context and builds a counter-mode KDF, a one-shot hash,
 * HMAC-SM3 and nonce generation on it. SM3Ctx is initialized on construction; after Final it must
 * be Reset before further Updates, which SM3KDFInto and sm3HMAC do between rounds. Digest failures
 * abort the process instead of producing an error or a wrong digest.
 */
#include "crypto/sm3.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "crypto/random.h"
#include "crypto/sm3_internal.h"

namespace norvalith::crypto {
namespace {

constexpr size_t kBlockSize = 64;

// SM3 is always present and its context cannot fail once allocated, so a
// failure here is memory exhaustion; a wrong digest must never be returned.
void Check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

SM3Ctx::SM3Ctx() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  // The constructor initializes the digest so Update can be called at once.
  Reset();
}

SM3Ctx& SM3Ctx::Reset() {
  Check(EVP_DigestInit_ex2(ctx_.get(), ossl::SM3(), nullptr));
  return *this;
}

SM3Ctx& SM3Ctx::Update(const void* data, size_t n) {
  Check(EVP_DigestUpdate(ctx_.get(), data, n));
  return *this;
}

void SM3Ctx::Final(unsigned char* out) { Check(EVP_DigestFinal_ex(ctx_.get(), out, nullptr)); }

void SM3KDFInto(std::string_view z, std::string_view salt, std::string_view info, unsigned char* out, size_t n) {
  SM3Ctx h;
  std::array<unsigned char, kSM3Size> block;
  // The counter starts at 1 as a 32-bit big-endian value; for n = 40 there are two rounds, a full
  // 32-byte digest then 8 bytes of the second.
  for (uint32_t ct = 1; n > 0; ++ct) {
    const unsigned char counter[4] = {static_cast<unsigned char>(ct >> 24), static_cast<unsigned char>(ct >> 16),
                                      static_cast<unsigned char>(ct >> 8), static_cast<unsigned char>(ct)};
    // Each round hashes z || counter || salt || info.
    h.Reset().Update(z).Update(counter, sizeof counter).Update(salt).Update(info);
    if (n >= kSM3Size) {
      h.Final(out);
      out += kSM3Size;
      n -= kSM3Size;
    } else {
      h.Final(block.data());
      std::copy_n(block.begin(), n, out);
      n = 0;
    }
  }
  // block holds digest bytes only after a partial last round, but is cleared unconditionally.
  OPENSSL_cleanse(block.data(), block.size());
}

std::string SM3Hash(std::string_view data) {
  std::string out(kSM3Size, '\0');
  Check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, ossl::SM3(),
                   nullptr));
  return out;
}

Result<std::string> SM3KDF(std::string_view z, std::string_view salt, std::string_view info, std::int64_t length) {
  // Zero or negative lengths are rejected before the size cast.
  if (length <= 0) return Fail("invalid key length: {}", length);
  std::string out(static_cast<size_t>(length), '\0');
  SM3KDFInto(z, salt, info, reinterpret_cast<unsigned char*>(out.data()), out.size());
  return out;
}

std::string sm3HMAC(std::string_view key, std::string_view message) {
  std::array<unsigned char, kBlockSize> ipad{};
  std::array<unsigned char, kBlockSize> opad{};
  SM3Ctx h;
  // Keys over 64 bytes are first hashed to 32 bytes; shorter keys are used directly, zero-padded
  // to the block size by the value-initialized array.
  if (key.size() > kBlockSize) {
    h.Update(key).Final(ipad.data());
    h.Reset();
  } else {
    std::copy(key.begin(), key.end(), ipad.begin());
  }
  for (size_t i = 0; i < kBlockSize; ++i) {
    opad[i] = ipad[i] ^ 0x5c;
    ipad[i] ^= 0x36;
  }
  std::string out(kSM3Size, '\0');
  auto* mac = reinterpret_cast<unsigned char*>(out.data());
  h.Update(ipad.data(), ipad.size()).Update(message).Final(mac);
  // The outer hash reads mac before Final overwrites it with the finished HMAC.
  h.Reset().Update(opad.data(), opad.size()).Update(mac, kSM3Size).Final(mac);
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return out;
}

Result<std::string> GenerateNonce() {
  // 32 bytes from RandomBytes, with errors wrapped for context.
  auto nonce = RandomBytes(32);
  if (!nonce) return Wrapf("generate nonce", nonce.error());
  return nonce;
}

}  // namespace norvalith::crypto
