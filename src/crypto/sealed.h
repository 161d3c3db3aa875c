// The sealed-file format: keys derived from key material and a salt, an SM4
// keystream whose blocks chain by encryption and increment, and HMAC-SM3 over
// IV || ciphertext, checked before anything is decrypted.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::crypto {

// The derivation labels are constants of the file format: every sealed file
// ever written depends on them, so they never change.
inline constexpr std::string_view kSealMasterLabel = "nvl.master";  // appended to the master-key KDF input
inline constexpr std::string_view kSealEncLabel = "nvl.enc";        // SM3(master || label)[:16] is the SM4 key
inline constexpr std::string_view kSealMACLabel = "nvl.hmac";       // SM3(master || label) is the HMAC key

// Both keys are wiped when the value is destroyed.
struct FileKeys {
  std::string sm4_key;   // 16 bytes
  std::string hmac_key;  // 32 bytes
  FileKeys() = default;
  FileKeys(const FileKeys&) = delete;
  FileKeys& operator=(const FileKeys&) = delete;
  FileKeys(FileKeys&&) noexcept;
  FileKeys& operator=(FileKeys&&) noexcept;
  ~FileKeys();
};

Result<FileKeys> DeriveFileKey(std::string_view key_material, std::string_view salt);

// 0x01 || IV || ciphertext || MAC.
Result<std::string> SM4EncryptVC(std::string_view plaintext, std::string_view sm4_key, std::string_view hmac_key);
// Reads the current layout and, read-only, the legacy one (no version byte,
// PKCS#7 padding).
Result<std::string> SM4DecryptVC(std::string_view blob, std::string_view sm4_key, std::string_view hmac_key);

// Overwrites a secret buffer in a way the compiler keeps.
void Wipe(std::string& secret);

}  // namespace norvalith::crypto
