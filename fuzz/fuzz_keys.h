// Fixed keys shared by the fuzz targets and the seed generator, so seeds
// made once stay valid for the targets that check signatures or MACs.
#pragma once

#include <string>

#include "crypto/sm2.h"

namespace norvalith::fuzz {

inline const crypto::PrivateKey& HolderKey() {
  static const crypto::PrivateKey key = crypto::DeserializePrivateKey(std::string(32, '\x11')).value();
  return key;
}

inline const crypto::PrivateKey& IssuerKey() {
  static const crypto::PrivateKey key = crypto::DeserializePrivateKey(std::string(32, '\x22')).value();
  return key;
}

inline constexpr std::string_view kIssuerDID = "did:org:fuzz-issuer";
inline constexpr std::string_view kNonce = "fuzz-nonce";
inline constexpr std::string_view kAud = "fuzz-aud";
inline constexpr std::int64_t kIat = 1767225600;  // 2026-01-01T00:00:00Z
inline const std::string kSM4Key(16, '\x33');
inline const std::string kHMACKey(32, '\x44');
inline constexpr std::string_view kAgentID = "fuzz-file-agent";

}  // namespace norvalith::fuzz
