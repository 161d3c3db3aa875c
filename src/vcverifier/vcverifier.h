// Verifiable presentations: building one from a stored credential, and
// checking one (the holder's signature, its claims, the credential it carries
// and that the credential was issued to the holder).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "crypto/sm2.h"

namespace norvalith::vcverifier {

inline constexpr std::string_view kVCContext = "https://www.w3.org/ns/credentials/v2";
inline constexpr std::string_view kEnvelopePrefix = "data:application/vc+sd-jwt,";

struct VpPresentRequest {
  std::string VcSdJwt;
  std::vector<std::string> DisclosedClaims;
  std::string Nonce;
  std::string Aud;
  std::int64_t Iat = 0;
  std::int64_t Exp = 0;
  std::string HolderKid;
  std::string HolderPrivateKey;  // 64 hex characters, handed to the signer
};

struct VpPresentResult {
  std::string VpSdJwt;
};

// (holder private-key text, signing input) -> DER signature bytes.
using SignFunc = std::function<Result<std::string>(std::string_view, std::string_view)>;

Result<VpPresentResult> PresentVP(const VpPresentRequest* request, const SignFunc& sign);

// 32 random bytes, Base64url without padding (43 characters).
Result<std::string> GeneratePresentationNonce();

std::string PubKeyToHex(const crypto::PublicKey& key);

struct VpVerifyRequest {
  std::string VpSdJwt;
  std::string HolderPublicKey;
  std::string ExpectedNonce;
  std::string ExpectedAud;
  std::int64_t Now = 0;  // Unix seconds; 0 means now
  std::string IssuerPublicKey;
};

struct VpVerifyResult {
  bool Verified = false;
  std::string Reason;
};

// (public key hex, signing input, signature bytes) -> verifies?
using VerifyFunc = std::function<bool(std::string_view, std::string_view, std::string_view)>;

// Reason of the holder-binding refusal.
inline constexpr std::string_view kHolderMismatchReason =
    "VP holder does not match the credential subject";

class Client {
 public:
  // Never fails: every problem is a refusal with the reason of the first
  // failing check.
  VpVerifyResult Verify(const VpVerifyRequest* request) const;
};

// Accepts 128 or 130 hex digits (either case); no on any parse failure.
bool sm2Verify(std::string_view pubkey_hex, std::string_view signing_input, std::string_view signature);
Result<crypto::PublicKey> PublicKeyFromHex(std::string_view hex);

VpVerifyResult verifyVc(std::string_view credential, std::string_view issuer_key_hex, const VerifyFunc& verify);

struct VcCheck {
  VpVerifyResult result;
  std::optional<nlohmann::json> payload;  // set when verified
};
VcCheck verifyVcWithClaims(std::string_view credential, std::string_view issuer_key_hex, const VerifyFunc& verify);

// The credential carried in the VP disclosure, or empty.
std::string extractPresentationVc(const nlohmann::json& payload, std::string_view vp_disclosure);

}  // namespace norvalith::vcverifier
