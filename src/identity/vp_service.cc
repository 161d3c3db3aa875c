/*
 * Builds a verifiable presentation for a linked agent. It decrypts the stored credential with the
 * agent's key and adds a fresh nonce. It discloses a fixed set of claims plus those requested and
 * signs with SM2 through the key object. It returns the presentation and its expiry as UTC text.
 */
#include "identity/vp_service.h"

#include <algorithm>
#include <ctime>

#include "common/encoding.h"
#include "crypto/sealed.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::identity {

// Example: 0 gives "1970-01-01T00:00:00Z".
std::string FormatRFC3339UTC(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

Result<VPResult> VPService::GenerateVP(const std::string& agent_id, const std::string& aud, std::int64_t expires_in,
                                       const std::vector<std::string>& claims, const crypto::PrivateKey& key,
                                       const storage::AgentStore& store) const {
  const State state = StateMgr->CurrentState(agent_id);
  // Checked before the store is touched, so an agent that is not linked fails without any
  // decryption.
  if (state != kLinked) return Fail("state conflict: current state is {}, VP requires linked", state);

  std::string material = crypto::SerializePrivateKey(key);
  auto credential = store.LoadEncryptedVC(material);
  if (!credential) return Wrapf("load vc", credential.error());

  auto nonce = vcverifier::GeneratePresentationNonce();
  if (!nonce) return Wrapf("generate nonce", nonce.error());

  // The signer below uses the key object; this text only satisfies the
  // builder's shape check and is wiped straight after.
  std::string holder_private = HexEncode(material);
  crypto::Wipe(material);
  const std::string holder_kid = vcverifier::PubKeyToHex(key.Public());

  if (aud.empty()) {
    // Each early return after the hex copy wipes that copy first.
    crypto::Wipe(holder_private);
    return Fail("aud is required");
  }
  if (expires_in < 0) {
    crypto::Wipe(holder_private);
    return Fail("expires_in must not be negative");
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  std::vector<std::string> names = {"agent_pubkey", "expirationDate", "issuer"};
  for (const auto& c : claims) {
    // The three fixed claims are always disclosed. Requested names are appended in order, with
    // repeats skipped.
    if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  }

  vcverifier::VpPresentRequest request{
      .VcSdJwt = *credential,
      .DisclosedClaims = names,
      .Nonce = *nonce,
      .Aud = aud,
      .Iat = now,
      .Exp = now + (expires_in == 0 ? 300 : expires_in),
      .HolderKid = holder_kid,
      .HolderPrivateKey = holder_private,
  };
  // The signer ignores its first argument and signs the given input with the key object.
  auto vp = vcverifier::PresentVP(&request, [&key](std::string_view, std::string_view input) {
    return crypto::SM2Sign(key, input);
  });
  crypto::Wipe(holder_private);
  // The request holds its own copy of the hex key, so both strings are wiped.
  crypto::Wipe(request.HolderPrivateKey);
  if (!vp) return Wrapf("generate vp", vp.error());
  return VPResult{vp->VpSdJwt, FormatRFC3339UTC(request.Exp)};
}

}  // namespace norvalith::identity
