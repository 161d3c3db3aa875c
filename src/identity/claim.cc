/*
 * Claims an issued credential and then accepts it. TryClaim signs "<pubkey>||<Unix seconds>" with
 * the agent's SM2 key and posts the signature with the nonce to the relay. VerifyAndStoreVC
 * hex-decodes and SM2-decrypts the answer, and takes it only if some trusted issuer key verifies
 * it. It then checks the subject, the validity window and linkedPerson before sealing the
 * credential to disk under the serialized private key and dropping the pending request.
 */
#include "identity/claim.h"

#include <ctime>

#include "common/encoding.h"
#include "common/rfc3339.h"
#include "crypto/sealed.h"
#include "logger/logger.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::identity {

// Example: key text "04ab" and timestamp "1000" give "04ab||1000".
std::string ClaimMessage(std::string_view pubkey_text, std::string_view timestamp) {
  std::string message;
  message.reserve(pubkey_text.size() + 2 + timestamp.size());
  message.append(pubkey_text).append("||").append(timestamp);
  return message;
}

Result<std::string> TryClaim(const relay::Client& relay, const crypto::PrivateKey& key,
                             const std::string& pubkey_text, const std::string& nonce) {
  // This is decimal Unix seconds at call time, and the same text that is signed is also sent in
  // the request.
  const std::string timestamp = std::to_string(static_cast<long long>(std::time(nullptr)));
  auto signature = crypto::SM2Sign(key, ClaimMessage(pubkey_text, timestamp));
  if (!signature) return Wrapf("sign", signature.error());
  auto response = relay.PostClaim(relay::ClaimRequest{HexEncode(*signature), nonce, timestamp});
  if (!response) return std::unexpected(response.error());
  // An empty optional from the relay means there is no credential yet; it becomes empty text
  // rather than an error.
  if (!response->has_value()) return std::string();
  return (*response)->EncryptedVC;
}

void cleanupOrWarn(const std::function<Status()>& remove, std::string_view what, std::string_view reason) {
  if (auto st = remove(); !st) {
    logger::Warn("ProbeDiskState: delete {} failed ({}): err={}", what, reason, st.error());
  }
}

Status VerifyAndStoreVC(const std::string& encrypted_vc, const crypto::PrivateKey& key,
                        const std::string& expected_pubkey_text, const vc::IssuerKeyMap& issuer_keys,
                        const storage::AgentStore& store, std::chrono::system_clock::time_point now) {
  auto ciphertext = HexDecode(encrypted_vc);
  if (!ciphertext) return Wrapf("decode encrypted vc", ciphertext.error());
  auto plaintext = crypto::SM2Decrypt(key, *ciphertext);
  if (!plaintext) return Wrapf("sm2 decrypt", plaintext.error());
  const std::string& credential = *plaintext;

  const vcverifier::VerifyFunc verify = vcverifier::sm2Verify;
  bool matched = false;
  // Issuer keys are tried in DID order. The first key whose hex text verifies the credential and
  // yields a payload accepts it, and the DID itself is never compared.
  for (const auto& [did, issuer_key] : issuer_keys) {
    auto check = vcverifier::verifyVcWithClaims(credential, crypto::PubkeyToHex(issuer_key), verify);
    if (check.result.Verified && check.payload) {
      matched = true;
      break;
    }
  }
  if (!matched) return Fail("vc verification failed: no matching issuer key");

  auto claims = vc::ParseSDJWT(credential, issuer_keys);
  if (!claims) return Wrapf("parse vc", claims.error());
  if (claims->CredentialSubject.ID != expected_pubkey_text) {
    return Fail("vc subject mismatch: expected {}, got {}", expected_pubkey_text, claims->CredentialSubject.ID);
  }
  const auto now_us = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  if (!claims->ValidFrom.empty()) {
    // A validFrom or validUntil that fails to parse skips its check instead of rejecting the
    // credential.
    if (auto from = ParseRFC3339(claims->ValidFrom); from && now_us < *from) {
      return Fail("vc not yet valid: validFrom={}", claims->ValidFrom);
    }
  }
  if (!claims->ValidUntil.empty()) {
    if (auto until = ParseRFC3339(claims->ValidUntil); until && now_us > *until) {
      return Fail("vc expired: validUntil={}", claims->ValidUntil);
    }
  }
  if (claims->LinkedPerson.empty()) return Fail("vc missing linkedPerson disclosure");

  // The serialized private key is the sealing material. It is wiped before the save result is
  // looked at, so it is cleared on a failed save too.
  std::string key_material = crypto::SerializePrivateKey(key);
  auto saved = store.SaveEncryptedVC(credential, key_material);
  crypto::Wipe(key_material);
  if (!saved) return Wrapf("save vc", saved.error());
  // This runs only after a successful save, so a failed save leaves the pending request in place.
  cleanupOrWarn([&store] { return store.DeletePendingRequest(); }, "pending request", "VerifyAndStoreVC success");
  return {};
}

}  // namespace norvalith::identity
