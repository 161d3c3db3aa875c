// SM2 keys, their text and byte forms, public-key encryption in the
// C1 || C3 || C2 layout, and signatures with the default user identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace norvalith::crypto {

// An SM2 public point.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  EVP_PKEY* get() const { return pkey_.get(); }
  explicit operator bool() const { return pkey_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

// An SM2 private scalar d (1 <= d <= n-2) with its public point.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> pkey) : pkey_(std::move(pkey)) {}
  EVP_PKEY* get() const { return pkey_.get(); }
  explicit operator bool() const { return pkey_ != nullptr; }
  PublicKey Public() const { return PublicKey(pkey_); }

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
};

struct KeyPair {
  PrivateKey priv;
  PublicKey pub;
};

// The SM2 default user identity used in every signature.
inline constexpr std::string_view kDefaultUserID = "1234567812345678";

Result<KeyPair> GenerateKeyPair();

// 130 lowercase hex characters: "04" || X || Y; empty for an absent key.
std::string PubkeyToHex(const PublicKey& key);
// Accepts either case; checks length, prefix and that the point is on the curve.
Result<PublicKey> HexToPubkey(std::string_view text);
// "XXXX-XXXX-XXXX" from SM3 over the public-key text itself.
std::string PubkeyFingerprint(std::string_view pubkey_text);

// d as exactly 32 big-endian bytes; empty for an absent key.
std::string SerializePrivateKey(const PrivateKey& key);
// Takes up to 32 significant big-endian bytes (shorter values are left-padded).
Result<PrivateKey> DeserializePrivateKey(std::string_view bytes);

// C1 (uncompressed) || C3 || C2; an empty plaintext gives an empty ciphertext.
Result<std::string> SM2Encrypt(const PublicKey& key, std::string_view plaintext);
// Accepts C1 uncompressed (0x04), compressed (0x02/0x03) or the DER form
// (0x30). Fails with "sm2: ciphertext too short" or "sm2: decryption error".
Result<std::string> SM2Decrypt(const PrivateKey& key, std::string_view ciphertext);

// DER SEQUENCE { r, s } over SM3(Z || msg) with the default user identity.
Result<std::string> SM2Sign(const PrivateKey& key, std::string_view message);
// True only for a valid DER signature of `message` by `key`.
bool SM2Verify(const PublicKey& key, std::string_view message, std::string_view der_signature);

}  // namespace norvalith::crypto
