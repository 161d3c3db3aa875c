// Internal to crypto/: owning handles for OpenSSL objects, the algorithm
// objects fetched once per process, and turning the OpenSSL error queue into
// an Error.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::crypto::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};

using BN = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBN = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BNCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

// Shared, immutable after creation and never freed, so any thread may use
// them without locks or reference counting.
const EVP_MD* SM3();
const EVP_CIPHER* SM4ECB();
const EC_GROUP* SM2Group();

// The SM2 field prime p as 32 big-endian bytes.
const unsigned char* SM2FieldPrime();

// An Error whose message is `what`, followed by the newest OpenSSL reason
// when there is one; the thread's error queue is left empty.
Error LastError(std::string_view what);

// OpenSSL takes byte buffers as unsigned char.
inline const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline unsigned char* U8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace norvalith::crypto::ossl
