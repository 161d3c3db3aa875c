#include "crypto/ossl.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cstdlib>

namespace norvalith::crypto::ossl {
namespace {

// Nothing works without these algorithms, so their absence is fatal rather
// than a per-call error every caller would have to handle.
template <typename T>
T* Require(T* p) {
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace

// Fetching explicitly once avoids the implicit fetch OpenSSL would otherwise
// repeat inside every EVP call made with EVP_sm3()/EVP_sm4_ecb().
const EVP_MD* SM3() {
  static const EVP_MD* md = Require(EVP_MD_fetch(nullptr, "SM3", nullptr));
  return md;
}

const EVP_CIPHER* SM4ECB() {
  static const EVP_CIPHER* cipher = Require(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr));
  return cipher;
}

const EC_GROUP* SM2Group() {
  static const EC_GROUP* group = Require(EC_GROUP_new_by_curve_name(NID_sm2));
  return group;
}

const unsigned char* SM2FieldPrime() {
  static const std::array<unsigned char, 32> p = [] {
    std::array<unsigned char, 32> out{};
    BN prime(Require(BN_new()));
    if (EC_GROUP_get_curve(SM2Group(), prime.get(), nullptr, nullptr, nullptr) != 1 ||
        BN_bn2binpad(prime.get(), out.data(), 32) != 32) {
      std::abort();
    }
    return out;
  }();
  return p.data();
}

Error LastError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return Error(fmt::format("{}: {}", what, reason));
}

}  // namespace norvalith::crypto::ossl
