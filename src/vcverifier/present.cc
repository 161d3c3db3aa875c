/*
 * Builds an SD-JWT verifiable presentation from a stored credential, and supplies fresh nonces for
 * it. PresentVP keeps only the disclosures the holder asks for and wraps the trimmed credential in
 * a single "id" disclosure. The VP payload lists that disclosure's digest in its "_sd" array, and
 * the caller's signer signs the header and payload. The private-key text is never parsed here; it
 * only passes through to the sign callback.
 */
#include <set>

#include "common/encoding.h"
#include "common/json.h"
#include "crypto/random.h"
#include "vc/sdjwt.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::vcverifier {
namespace {

std::vector<std::string> selectDisclosures(const std::vector<std::string>& components,
                                           const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> kept;
  // Component 0 is the issuer JWT, so disclosures start at index 1; empty components, such as the
  // one after a trailing '~', are skipped.
  for (size_t i = 1; i < components.size(); ++i) {
    if (components[i].empty()) continue;
    auto entry = vc::decodeDisclosureEntry(components[i]);
    if (!entry) continue;
    // Kept disclosures stay in their original order and encoding; naming a claim twice in the
    // request has no effect because the names go through a set.
    if (wanted.contains(entry->ClaimName)) kept.push_back(components[i]);
  }
  return kept;
}

std::string extractHolderFromVc(std::string_view credential) {
  // Reads only the JWT before the first '~' (find returns npos when there is none, so the whole
  // text is used), and decodes its payload without checking any signature.
  const auto parts = vc::SplitAll(credential.substr(0, credential.find('~')), '.');
  if (parts.size() < 2) return "";
  auto raw = Base64URLDecode(parts[1]);
  if (!raw) return "";
  try {
    auto payload = nlohmann::json::parse(*raw);
    const auto& id = payload.at("credentialSubject").at("id");
    return id.is_string() ? id.get<std::string>() : "";
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

}  // namespace

Result<std::string> GeneratePresentationNonce() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return Base64URLEncode(*bytes);
}

std::string PubKeyToHex(const crypto::PublicKey& key) { return crypto::PubkeyToHex(key); }

Result<VpPresentResult> PresentVP(const VpPresentRequest* request, const SignFunc& sign) {
  if (!request) return Fail("request is nil");
  const auto& r = *request;
  if (r.VcSdJwt.empty()) return Fail("vcSdJwt is required");
  if (r.Nonce.empty()) return Fail("nonce is required");
  if (r.HolderKid.empty()) return Fail("holderKid is required");
  // Only the length is checked here; the text goes unchanged to the signer.
  if (r.HolderPrivateKey.size() != 64) return Fail("holderPrivateKey must be 64 hex chars");

  const auto components = vc::SplitAll(r.VcSdJwt, '~');
  std::string credential_part = components[0];
  // The rebuilt credential drops every disclosure that was not selected and has no trailing '~'.
  for (const auto& d : selectDisclosures(components, r.DisclosedClaims)) credential_part += "~" + d;

  auto salt = crypto::RandomBytes(16);
  if (!salt) return Wrapf("generate salt", salt.error());
  // The VP disclosure is the JSON array [salt, "id", prefix + credential]; extractPresentationVc
  // in verify.cc reverses this after checking its digest.
  const std::string disclosure = Base64URLEncode(json::Encode(
      json::Record::array({Base64URLEncode(*salt), "id", std::string(kEnvelopePrefix) + credential_part})));

  json::Record header = {{"alg", "SM2"}};
  if (!r.HolderKid.empty()) header["kid"] = r.HolderKid;
  header["typ"] = "vp+sd-jwt";

  // Members in ascending byte order of their names.
  json::Record payload;
  payload["@context"] = json::Record::array({std::string(kVCContext)});
  payload["_sd_alg"] = "SM3";
  if (!r.Aud.empty()) payload["aud"] = r.Aud;
  if (r.Exp > 0) payload["exp"] = r.Exp;
  // Copied from the credential's credentialSubject.id when that is a string, and omitted
  // otherwise.
  if (auto holder = extractHolderFromVc(r.VcSdJwt); !holder.empty()) payload["holder"] = holder;
  if (r.Iat > 0) payload["iat"] = r.Iat;
  if (!r.Nonce.empty()) payload["nonce"] = r.Nonce;
  payload["type"] = "VerifiablePresentation";
  payload["verifiableCredential"] = json::Record::array({json::Record{
      {"@context", json::Record::array({std::string(kVCContext)})},
      {"_sd", json::Record::array({vc::DisclosureDigest(disclosure)})},
      {"type", json::Record::array({"EnvelopedVerifiableCredential"})}}});

  // Header and payload are serialized exactly once, so the signed bytes are the bytes sent.
  const std::string signing_input = Base64URLEncode(json::Encode(header)) + "." + Base64URLEncode(json::Encode(payload));
  auto signature = sign(r.HolderPrivateKey, signing_input);
  if (!signature) return Wrapf("sm2 sign vp", signature.error());
  // Output shape is header.payload.signature~disclosure; Client::Verify reads the disclosure as
  // component 1 after splitting on '~'.
  return VpPresentResult{signing_input + "." + Base64URLEncode(*signature) + "~" + disclosure};
}

}  // namespace norvalith::vcverifier
