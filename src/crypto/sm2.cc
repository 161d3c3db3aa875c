/*
 * Implements SM2 key handling, public-key encryption, decryption and signatures on top of OpenSSL.
 * Keys live in shared EVP_PKEY objects; PrivateScalar and PublicPoint pull the scalar or point
 * back out, and NewPKey builds a key from them. Encryption draws k, computes C1 = k·G and the
 * shared point k·P, masks the plaintext with SM3-KDF of its coordinates and adds C3 = SM3(x2 || M
 * || y2). Decryption splits any of three C1 encodings into Parts, recomputes d·C1, unmasks and
 * checks C3. Signing and verification go through SignContext with SM3 and the default user
 * identity.
 */
#include "crypto/sm2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/encoding.h"
#include "crypto/ossl.h"
#include "crypto/sm2_internal.h"
#include "crypto/sm3.h"
#include "crypto/sm3_internal.h"

namespace norvalith::crypto {
namespace {

constexpr size_t kCoordSize = 32;
constexpr size_t kPointSize = 1 + 2 * kCoordSize;  // 0x04 || X || Y
constexpr size_t kCompressedSize = 1 + kCoordSize;
constexpr size_t kMaxDERSignature = 72;

using Bytes = const unsigned char*;

using ossl::U8;

// Any failure aborts, so callers never need an error path for the bounds; the results are cached
// in function-local statics whose initialization C++ makes thread-safe, and are never freed.
BIGNUM* OrderMinus(BN_ULONG k) {
  BIGNUM* bn = BN_dup(EC_GROUP_get0_order(ossl::SM2Group()));
  if (bn == nullptr || BN_sub_word(bn, k) != 1) std::abort();
  return bn;
}

// n-1: the largest ephemeral scalar k, and the smallest invalid private one.
const BIGNUM* OrderMinusOne() {
  static const BIGNUM* bn = OrderMinus(1);
  return bn;
}

// n-2: the largest private scalar d.
const BIGNUM* OrderMinusTwo() {
  static const BIGNUM* bn = OrderMinus(2);
  return bn;
}

// Returns null for a public-only key; the error queue is cleared so a later LastError does not
// report this expected miss.
ossl::SecretBN PrivateScalar(EVP_PKEY* pkey) {
  BIGNUM* d = nullptr;
  if (pkey == nullptr || EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // Marks d for constant-time handling in the scalar arithmetic that follows.
  BN_set_flags(d, BN_FLG_CONSTTIME);
  return ossl::SecretBN(d);
}

// The key's point on the SM2 curve; null when the key has none or another curve's.
ossl::Point PublicPoint(EVP_PKEY* pkey, BN_CTX* ctx) {
  // Sized for the uncompressed encoding; a key whose stored point is longer than 65 bytes fails
  // the fetch and yields null.
  std::array<unsigned char, kPointSize> oct;
  size_t len = 0;
  ossl::Point point(EC_POINT_new(ossl::SM2Group()));
  if (pkey == nullptr || !point ||
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size(), &len) != 1 ||
      EC_POINT_oct2point(ossl::SM2Group(), point.get(), oct.data(), len, ctx) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return point;
}

// An SM2 EVP_PKEY from a public point and, for a private key, its scalar.
Result<std::shared_ptr<EVP_PKEY>> NewPKey(const EC_POINT* pub, const BIGNUM* d, BN_CTX* ctx) {
  std::array<unsigned char, kPointSize> pub_oct;
  std::array<unsigned char, kCoordSize> priv_native{};
  // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char group_name[] = "SM2";
  // Four slots: group name, public point, optional private scalar and the end marker.
  OSSL_PARAM params[4];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0);
  if (EC_POINT_point2oct(ossl::SM2Group(), pub, POINT_CONVERSION_UNCOMPRESSED, pub_oct.data(), pub_oct.size(),
                         ctx) != pub_oct.size()) {
    return std::unexpected(ossl::LastError("sm2: encode public key"));
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub_oct.data(), pub_oct.size());
  if (d != nullptr) {
    // OSSL_PARAM integers are native-endian.
    if (BN_bn2nativepad(d, priv_native.data(), priv_native.size()) < 0) {
      return std::unexpected(ossl::LastError("sm2: encode private key"));
    }
    params[n++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, priv_native.data(), priv_native.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  EVP_PKEY* pkey = nullptr;
  ossl::PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  bool ok = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
            EVP_PKEY_fromdata(pctx.get(), &pkey, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  // The scalar copy is cleansed whether or not the import succeeded.
  OPENSSL_cleanse(priv_native.data(), priv_native.size());
  if (!ok) return std::unexpected(ossl::LastError("sm2: build key"));
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

Result<PrivateKey> PrivateKeyFromScalar(const BIGNUM* d, BN_CTX* ctx) {
  ossl::Point pub(EC_POINT_new(ossl::SM2Group()));
  // Computes pub = d·G, so the key built from d carries its own public point.
  if (!pub || EC_POINT_mul(ossl::SM2Group(), pub.get(), d, nullptr, nullptr, ctx) != 1) {
    return std::unexpected(ossl::LastError("sm2: public point"));
  }
  auto pkey = NewPKey(pub.get(), d, ctx);
  if (!pkey) return std::unexpected(pkey.error());
  return PrivateKey(std::move(*pkey));
}

// x || y of a point, each as 32 big-endian bytes; wiped on destruction
// because for the shared point of encryption they are the key.
struct Coordinates {
  std::array<unsigned char, 2 * kCoordSize> xy;
  ~Coordinates() { OPENSSL_cleanse(xy.data(), xy.size()); }
  std::string_view x() const { return {reinterpret_cast<const char*>(xy.data()), kCoordSize}; }
  std::string_view y() const { return {reinterpret_cast<const char*>(xy.data()) + kCoordSize, kCoordSize}; }
  std::string_view both() const { return {reinterpret_cast<const char*>(xy.data()), xy.size()}; }

  // BN_bn2binpad returns the byte count written, so comparing with 32 confirms each coordinate was
  // written as a full, zero-padded 32-byte field.
  bool Load(const EC_POINT* p, BN_CTX* ctx) {
    ossl::SecretBN x(BN_new()), y(BN_new());
    return x && y && EC_POINT_get_affine_coordinates(ossl::SM2Group(), p, x.get(), y.get(), ctx) == 1 &&
           BN_bn2binpad(x.get(), xy.data(), kCoordSize) == kCoordSize &&
           BN_bn2binpad(y.get(), xy.data() + kCoordSize, kCoordSize) == kCoordSize;
  }
};

// Writes t = KDF(x2 || y2, len) XOR-ed with `in` to `out` and reports whether
// t had a non-zero byte (an all-zero t must not be used).
bool MaskWithKDF(const Coordinates& shared, std::string_view in, unsigned char* out) {
  // With empty salt and info, SM3KDFInto hashes x2 || y2 || counter, the SM2 key derivation; t is
  // written into out before the XOR.
  SM3KDFInto(shared.both(), {}, {}, out, in.size());
  unsigned char any = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    any |= out[i];
    out[i] ^= static_cast<unsigned char>(in[i]);
  }
  return any != 0;
}

// Computes C3 = SM3(x2 || M || y2) into out, which needs room for 32 bytes.
void SM3Frame(const Coordinates& shared, std::string_view message, unsigned char* out) {
  SM3Ctx().Update(shared.x()).Update(message).Update(shared.y()).Final(out);
}

// One encryption attempt with scalar k into `out`; false when t is all zero.
Result<bool> EncryptWith(const EC_POINT* pub, std::string_view plaintext, const BIGNUM* k, BN_CTX* ctx,
                         std::string& out) {
  const EC_GROUP* group = ossl::SM2Group();
  ossl::Point c1(EC_POINT_new(group)), shared_point(EC_POINT_new(group));
  Coordinates shared;
  // Output layout is C1 (65 bytes) || C3 (32) || C2 (plaintext length).
  out.resize(kPointSize + kSM3Size + plaintext.size());
  unsigned char* o = U8(out);
  // C1 = k·G and the shared point is k·P; a failure in any step returns an error rather than
  // false.
  if (!c1 || !shared_point || EC_POINT_mul(group, c1.get(), k, nullptr, nullptr, ctx) != 1 ||
      EC_POINT_mul(group, shared_point.get(), nullptr, pub, k, ctx) != 1 || !shared.Load(shared_point.get(), ctx) ||
      EC_POINT_point2oct(group, c1.get(), POINT_CONVERSION_UNCOMPRESSED, o, kPointSize, ctx) != kPointSize) {
    return std::unexpected(ossl::LastError("sm2: encrypt"));
  }
  // On an all-zero t, out holds incomplete bytes; SM2Encrypt retries with a fresh k and overwrites
  // it.
  if (!MaskWithKDF(shared, plaintext, o + kPointSize + kSM3Size)) return false;
  SM3Frame(shared, plaintext, o + kPointSize);
  return true;
}

// The three parts of a ciphertext, C1 always as an encoded point.
struct Parts {
  std::array<unsigned char, kPointSize> c1;
  size_t c1_len = 0;
  std::string_view c3;
  std::string_view c2;
};

bool SplitPlain(std::string_view in, size_t c1_len, Parts& parts) {
  // The <= rejects an empty C2; an uncompressed input of exactly 97 bytes (65 + 32) fails.
  if (in.size() <= c1_len + kSM3Size) return false;  // C2 must not be empty
  std::copy_n(U8(in), c1_len, parts.c1.begin());
  parts.c1_len = c1_len;
  parts.c3 = in.substr(c1_len, kSM3Size);
  parts.c2 = in.substr(c1_len + kSM3Size);
  return true;
}

// A DER reader over a byte range: each element's length is checked before
// its body is taken.
class DERReader {
 public:
  explicit DERReader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }

  bool Next(unsigned char tag, std::string_view& body) {
    // Only single-byte tags are read; a length byte below 0x80 is the length itself.
    if (in_.size() < 2 || static_cast<unsigned char>(in_[0]) != tag) return false;
    size_t len = static_cast<unsigned char>(in_[1]);
    size_t header = 2;
    if (len & 0x80) {
      size_t n = len & 0x7f;
      // Long form: the low seven bits give the count of length bytes; zero (indefinite length) and
      // more than four are rejected.
      if (n == 0 || n > 4 || in_.size() < 2 + n) return false;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
      header += n;
    }
    // The header bytes are already known to be present, so the subtraction cannot underflow.
    if (in_.size() - header < len) return false;
    body = in_.substr(header, len);
    in_.remove_prefix(header + len);
    return true;
  }

  // A non-negative INTEGER of at most 32 value bytes, right-aligned into out.
  bool Coordinate(unsigned char* out) {
    std::string_view v;
    // Rejects an empty or negative INTEGER, so a coordinate is never read as a negative number.
    if (!Next(0x02, v) || v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) return false;
    while (!v.empty() && v[0] == '\0') v.remove_prefix(1);
    if (v.size() > kCoordSize) return false;
    std::fill_n(out, kCoordSize - v.size(), 0);
    std::copy_n(U8(v), v.size(), out + kCoordSize - v.size());
    return true;
  }

 private:
  std::string_view in_;
};

// SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
bool SplitDER(std::string_view in, Parts& parts) {
  DERReader outer(in);
  std::string_view seq;
  // The input must be exactly one SEQUENCE with no trailing bytes.
  if (!outer.Next(0x30, seq) || !outer.empty()) return false;
  DERReader r(seq);
  // The DER form stores bare x and y, so the uncompressed point encoding is rebuilt here for the
  // common decoding path.
  parts.c1[0] = 0x04;
  parts.c1_len = kPointSize;
  return r.Coordinate(&parts.c1[1]) && r.Coordinate(&parts.c1[1 + kCoordSize]) && r.Next(0x04, parts.c3) &&
         parts.c3.size() == kSM3Size && r.Next(0x04, parts.c2) && !parts.c2.empty() && r.empty();
}

bool Split(std::string_view in, Parts& parts) {
  // in[0] is readable because SM2Decrypt rejects inputs of 65 bytes or fewer before calling Split.
  switch (static_cast<unsigned char>(in[0])) {
    case 0x04: return SplitPlain(in, kPointSize, parts);
    case 0x02:
    // Compressed C1; EC_POINT_oct2point later recovers y and checks the point.
    case 0x03: return SplitPlain(in, kCompressedSize, parts);
    case 0x30: return SplitDER(in, parts);
    default: return false;
  }
}

// Every decryption failure after the length check returns this same message with the OpenSSL queue
// cleared.
std::unexpected<Error> DecryptionError() {
  ERR_clear_error();
  return Fail("sm2: decryption error");
}

// A signing or verifying context with the default user identity. md does
// not own pctx, so pctx is declared first to be destroyed last.
struct SignContext {
  ossl::PKeyCtx pctx;
  ossl::MDCtx md;

  // Attaching pctx to md before the digest init makes the init use the context that carries the
  // user identity.
  bool Init(EVP_PKEY* pkey, bool sign) {
    pctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    md.reset(EVP_MD_CTX_new());
    if (!pctx || !md ||
        EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultUserID.data(), static_cast<int>(kDefaultUserID.size())) != 1) {
      return false;
    }
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return (sign ? EVP_DigestSignInit(md.get(), nullptr, ossl::SM3(), nullptr, pkey)
                 : EVP_DigestVerifyInit(md.get(), nullptr, ossl::SM3(), nullptr, pkey)) == 1;
  }
};

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::SecretBN d(BN_new());
  // rand_range gives [0, n-3]; adding one yields [1, n-2].
  if (!ctx || !d || BN_priv_rand_range(d.get(), OrderMinusTwo()) != 1 || BN_add_word(d.get(), 1) != 1) {
    return Wrapf("sm2 generate key", ossl::LastError("random source"));
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto priv = PrivateKeyFromScalar(d.get(), ctx.get());
  if (!priv) return Wrapf("sm2 generate key", priv.error());
  // Both members share one EVP_PKEY, so the public key stays valid as long as either is held.
  return KeyPair{*priv, priv->Public()};
}

std::string PubkeyToHex(const PublicKey& key) {
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::Point point = PublicPoint(key.get(), ctx.get());
  std::string oct(kPointSize, '\0');
  if (!point || EC_POINT_point2oct(ossl::SM2Group(), point.get(), POINT_CONVERSION_UNCOMPRESSED, U8(oct),
                                   oct.size(), ctx.get()) != kPointSize) {
    ERR_clear_error();
    // An absent key or a failed encoding yields an empty string, with the error queue cleared.
    return {};
  }
  return HexEncode(oct);
}

Result<PublicKey> HexToPubkey(std::string_view text) {
  auto raw = HexDecode(text);
  if (!raw) return Wrapf("hex decode pubkey", raw.error());
  if (raw->size() != kPointSize || (*raw)[0] != 0x04) {
    return Fail("invalid pubkey: expected 65 bytes with 0x04 prefix, got {} bytes", raw->size());
  }
  Bytes x = U8(*raw) + 1;
  Bytes y = x + kCoordSize;
  // Coordinates are fixed-width big-endian, so memcmp orders them numerically; each must be below
  // the field prime.
  if (std::memcmp(x, ossl::SM2FieldPrime(), kCoordSize) >= 0 ||
      std::memcmp(y, ossl::SM2FieldPrime(), kCoordSize) >= 0) {
    return Fail("invalid P256 element encoding");
  }
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::Point point(EC_POINT_new(ossl::SM2Group()));
  if (!ctx || !point) return std::unexpected(ossl::LastError("sm2: parse public key"));
  if (EC_POINT_oct2point(ossl::SM2Group(), point.get(), U8(*raw), raw->size(), ctx.get()) != 1) {
    ERR_clear_error();
    return Fail("point not on SM2 P256 curve");
  }
  auto pkey = NewPKey(point.get(), nullptr, ctx.get());
  if (!pkey) return std::unexpected(pkey.error());
  return PublicKey(std::move(*pkey));
}

std::string PubkeyFingerprint(std::string_view pubkey_text) {
  // The text is hashed exactly as given, so the upper- and lowercase hex of one key give different
  // fingerprints.
  std::string hex = HexEncode(SM3Hash(pubkey_text));
  // Uppercases the 12 hex characters that are kept; digits sort below 'a' and pass through, so
  // "3fa9" becomes "3FA9".
  std::transform(hex.begin(), hex.begin() + 12, hex.begin(),
                 [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
  return fmt::format("{}-{}-{}", hex.substr(0, 4), hex.substr(4, 4), hex.substr(8, 4));
}

std::string SerializePrivateKey(const PrivateKey& key) {
  ossl::SecretBN d = PrivateScalar(key.get());
  std::string out(kCoordSize, '\0');
  // BN_bn2binpad left-pads d to exactly 32 bytes; on failure the result is empty.
  if (!d || BN_bn2binpad(d.get(), U8(out), static_cast<int>(out.size())) < 0) return {};
  return out;
}

Result<PrivateKey> DeserializePrivateKey(std::string_view bytes) {
  // For all-zero input, find_first_not_of returns npos and min maps it to size, so every byte is
  // removed; the resulting zero scalar is then rejected below.
  size_t first = std::min(bytes.find_first_not_of('\0'), bytes.size());
  bytes.remove_prefix(first);
  if (bytes.size() > kCoordSize) return Fail("sm2: invalid private key");
  ossl::SecretBN d(BN_bin2bn(U8(bytes), static_cast<int>(bytes.size()), nullptr));
  ossl::BNCtx ctx(BN_CTX_new());
  if (!d || !ctx) return std::unexpected(ossl::LastError("sm2: parse private key"));
  // Accepts 1 <= d <= n-2, the same range GenerateKeyPair draws from.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), OrderMinusOne()) >= 0) return Fail("sm2: invalid private key");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return PrivateKeyFromScalar(d.get(), ctx.get());
}

namespace internal {

Result<std::string> SM2EncryptWithK(const PublicKey& key, std::string_view plaintext, std::string_view k) {
  // An empty plaintext gives an empty result, as in SM2Encrypt.
  if (plaintext.empty()) return std::string();
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::Point pub = PublicPoint(key.get(), ctx.get());
  if (!pub) return Fail("sm2: invalid public key");
  ossl::SecretBN scalar(BN_bin2bn(U8(k), static_cast<int>(k.size()), nullptr));
  // Bytes are read big-endian; a zero k or one above n-1 is rejected.
  if (!scalar || BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), OrderMinusOne()) > 0) return Fail("sm2: invalid k");
  std::string out;
  auto ok = EncryptWith(pub.get(), plaintext, scalar.get(), ctx.get(), out);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return Fail("sm2: k gives an all-zero keystream");
  return out;
}

}  // namespace internal

Result<std::string> SM2Encrypt(const PublicKey& key, std::string_view plaintext) {
  if (plaintext.empty()) return std::string();
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::Point pub = PublicPoint(key.get(), ctx.get());
  if (!pub) return Fail("sm2: invalid public key");
  ossl::SecretBN k(BN_new());
  std::string out;
  // The loop repeats only when t is all zero, drawing a new k each pass.
  for (;;) {
    // rand_range gives [0, n-2]; adding one yields k in [1, n-1].
    if (!k || BN_priv_rand_range(k.get(), OrderMinusOne()) != 1 || BN_add_word(k.get(), 1) != 1) {
      return std::unexpected(ossl::LastError("sm2: random source"));
    }
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    auto ok = EncryptWith(pub.get(), plaintext, k.get(), ctx.get(), out);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return out;
  }
}

Result<std::string> SM2Decrypt(const PrivateKey& key, std::string_view ciphertext) {
  // Rejects anything of 65 bytes or fewer, which also ensures Split can read the first byte.
  if (ciphertext.size() <= kPointSize) return Fail("sm2: ciphertext too short");
  Parts parts;
  if (!Split(ciphertext, parts)) return DecryptionError();

  const EC_GROUP* group = ossl::SM2Group();
  ossl::BNCtx ctx(BN_CTX_new());
  ossl::SecretBN d = PrivateScalar(key.get());
  ossl::Point c1(EC_POINT_new(group)), shared_point(EC_POINT_new(group));
  Coordinates shared;
  if (!ctx || !d || !c1 || !shared_point ||
      EC_POINT_oct2point(group, c1.get(), parts.c1.data(), parts.c1_len, ctx.get()) != 1 ||
      EC_POINT_mul(group, shared_point.get(), nullptr, c1.get(), d.get(), ctx.get()) != 1 ||
      !shared.Load(shared_point.get(), ctx.get())) {
    return DecryptionError();
  }
  std::string plaintext(parts.c2.size(), '\0');
  std::array<unsigned char, kSM3Size> c3;
  // XORs C2 with t to recover the plaintext; an all-zero t counts as failure.
  if (!MaskWithKDF(shared, parts.c2, U8(plaintext))) return DecryptionError();
  SM3Frame(shared, plaintext, c3.data());
  // C3 is compared in constant time, and on mismatch the recovered bytes are cleansed before
  // returning.
  if (CRYPTO_memcmp(c3.data(), parts.c3.data(), kSM3Size) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return DecryptionError();
  }
  return plaintext;
}

Result<std::string> SM2Sign(const PrivateKey& key, std::string_view message) {
  if (!key) return Fail("sm2 sign: missing private key");
  SignContext sc;
  // 72 bytes is the largest DER encoding of r and s here; the buffer is trimmed to the length
  // EVP_DigestSign reports.
  std::string sig(kMaxDERSignature, '\0');
  size_t len = sig.size();
  if (!sc.Init(key.get(), true) || EVP_DigestSign(sc.md.get(), U8(sig), &len, U8(message), message.size()) != 1) {
    return std::unexpected(ossl::LastError("sm2 sign"));
  }
  sig.resize(len);
  return sig;
}

bool SM2Verify(const PublicKey& key, std::string_view message, std::string_view der_signature) {
  if (!key) return false;
  SignContext sc;
  bool ok = sc.Init(key.get(), false) && EVP_DigestVerify(sc.md.get(), U8(der_signature), der_signature.size(),
                                                         U8(message), message.size()) == 1;
  // A rejected signature clears the queue so it is not reported later as a stale error.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace norvalith::crypto
