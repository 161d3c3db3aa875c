/*
 * Checks an SD-JWT presentation in a fixed order, stopping at the first failure with a refusal
 * that names it. First come the VP header and the holder's signature, then the VP payload claims
 * (_sd_alg, nonce, aud, exp, type). Next the enveloped credential is pulled out through the digest
 * of the VP disclosure. Then come the issuer's signature and disclosures of that credential. Last,
 * the credential subject id must equal the holder key, ignoring ASCII case. Signatures are checked
 * through a VerifyFunc; Client::Verify passes sm2Verify, while verifyVc and verifyVcWithClaims
 * accept any verifier.
 */
#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "common/encoding.h"
#include "vc/sdjwt.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::vcverifier {
namespace {

VpVerifyResult Refuse(std::string reason) { return {false, std::move(reason)}; }

// Turns nlohmann parse exceptions into nullopt, so every caller branches instead of catching; the
// JSON type is checked separately by each caller.
std::optional<nlohmann::json> ParseJSON(std::string_view bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

struct JoseHeader {
  std::string alg, typ;
};

// Reads "alg" and "typ" as strings; a member of another type is a parse failure.
std::optional<JoseHeader> ReadHeader(const std::string& raw) {
  auto h = ParseJSON(raw);
  // A literal null header is accepted and yields empty alg and typ, which the callers' alg check
  // then refuses; arrays, numbers and strings fail here.
  if (!h || !(h->is_object() || h->is_null())) return std::nullopt;
  JoseHeader out;
  if (h->is_null()) return out;
  for (auto [name, field] : {std::pair{"alg", &out.alg}, std::pair{"typ", &out.typ}}) {
    auto it = h->find(name);
    // A missing or null member leaves that field empty rather than failing.
    if (it == h->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

std::string StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  // A missing or non-string member reads as "", which fails any comparison against a non-empty
  // expected value.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Lets a subject id written in either hex case match the holder key, e.g. "04AB" equals "04ab";
// different lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<vc::DisclosureEntry> DecodeForShape(std::string_view d) {
  // The two labels become part of the error text, which reaches the refusal reason for a bad
  // issuer disclosure.
  return vc::decodeDisclosureEntry(d, "decode disclosure base64", "parse disclosure json");
}

}  // namespace

Result<crypto::PublicKey> PublicKeyFromHex(std::string_view hex) {
  auto raw = HexDecode(hex);
  if (!raw) return Wrapf("decode hex pubkey", raw.error());
  // A bare 64-byte point (128 hex digits) gets the 0x04 uncompressed prefix, so 128- and 130-digit
  // keys end up the same.
  if (raw->size() == 64) raw->insert(raw->begin(), '\x04');
  if (raw->size() != 65 || (*raw)[0] != '\x04') {
    return Fail("invalid pubkey: expected 65 bytes with 0x04 prefix, got {} bytes", raw->size());
  }
  return crypto::HexToPubkey(HexEncode(*raw));
}

bool sm2Verify(std::string_view pubkey_hex, std::string_view signing_input, std::string_view signature) {
  auto key = PublicKeyFromHex(pubkey_hex);
  // An unparseable key is reported only as a failed verification.
  if (!key) return false;
  return crypto::SM2Verify(*key, signing_input, signature);
}

std::string extractPresentationVc(const nlohmann::json& payload, std::string_view vp_disclosure) {
  auto vcs = payload.find("verifiableCredential");
  // Only the first entry of verifiableCredential is looked at.
  if (vcs == payload.end() || !vcs->is_array() || vcs->empty() || !(*vcs)[0].is_object()) return "";
  auto sd = (*vcs)[0].find("_sd");
  if (sd == (*vcs)[0].end() || !sd->is_array() || sd->empty()) return "";
  // The disclosure counts only if its digest appears in the signed payload's "_sd", which binds it
  // to the holder's signature.
  const std::string digest = vc::DisclosureDigest(vp_disclosure);
  bool listed = false;
  for (const auto& d : *sd) {
    if (d.is_string() && d.get<std::string>() == digest) {
      listed = true;
      break;
    }
  }
  if (!listed) return "";
  auto entry = DecodeForShape(vp_disclosure);
  if (!entry || entry->ClaimName != "id") return "";
  auto value = ParseJSON(entry->Value);
  if (!value || !value->is_string()) return "";
  const std::string text = value->get<std::string>();
  // The prefix is 27 characters, so a text that is exactly the prefix returns an empty credential,
  // which Verify refuses as empty.
  if (text.size() <= 26 || !text.starts_with(kEnvelopePrefix)) return "";
  return text.substr(kEnvelopePrefix.size());
}

VcCheck verifyVcWithClaims(std::string_view credential, std::string_view issuer_key_hex, const VerifyFunc& verify) {
  const auto components = vc::SplitAll(credential, '~');
  // components[0] is the issuer JWT; any further components are its disclosures.
  const auto parts = vc::SplitAll(components[0], '.');
  if (parts.size() != 3) return {Refuse("issuer JWT format invalid"), {}};
  auto header_raw = Base64URLDecode(parts[0]);
  if (!header_raw) return {Refuse("issuer JWT header decode failed"), {}};
  auto header = ReadHeader(*header_raw);
  if (!header) return {Refuse("issuer JWT header parse failed"), {}};
  if (header->alg != "SM2") return {Refuse("issuer JWT alg must be SM2"), {}};
  if (header->typ != "vc+sd-jwt") return {Refuse("issuer JWT typ must be vc+sd-jwt"), {}};
  auto signature = Base64URLDecode(parts[2]);
  if (!signature) return {Refuse("issuer JWT signature decode failed"), {}};
  // The signature covers the original base64url header and payload text, and is checked before the
  // payload is decoded.
  if (!verify(issuer_key_hex, parts[0] + "." + parts[1], *signature)) {
    return {Refuse("issuer JWT signature verification failed"), {}};
  }
  auto payload_raw = Base64URLDecode(parts[1]);
  if (!payload_raw) return {Refuse("VC payload decode failed"), {}};
  auto payload = ParseJSON(*payload_raw);
  if (!payload || !payload->is_object()) return {Refuse("VC payload parse failed"), {}};
  auto alg = payload->find("_sd_alg");
  if (alg == payload->end() || !alg->is_string() || alg->get<std::string>() != "SM3") {
    return {Refuse("VC _sd_alg must be SM3"), {}};
  }
  // Each disclosure must decode, carry a non-empty salt and hash to a digest listed in the
  // payload; its index in the reason counts from 1.
  const auto list = vc::collectSdDigests(*payload);
  const std::set<std::string> digests(list.begin(), list.end());
  for (size_t i = 1; i < components.size(); ++i) {
    if (components[i].empty()) continue;
    auto entry = DecodeForShape(components[i]);
    // An empty salt is turned into an error so that it reports through the same invalid-shape
    // reason.
    if (entry && entry->Salt.empty()) entry = Fail("disclosure salt is empty");
    if (!entry) return {Refuse(fmt::format("VC disclosure {} invalid shape: {}", i, entry.error())), {}};
    if (!digests.contains(vc::DisclosureDigest(components[i]))) {
      return {Refuse(fmt::format("VC disclosure {} digest not found in payload _sd", i)), {}};
    }
  }
  // The payload is returned only on success; every refusal leaves it unset.
  return {VpVerifyResult{true, ""}, std::move(*payload)};
}

VpVerifyResult verifyVc(std::string_view credential, std::string_view issuer_key_hex, const VerifyFunc& verify) {
  return verifyVcWithClaims(credential, issuer_key_hex, verify).result;
}

VpVerifyResult Client::Verify(const VpVerifyRequest* request) const {
  if (!request) return Refuse("request is nil");
  const auto& r = *request;
  if (r.VpSdJwt.empty()) return Refuse("vpSdJwt is required");
  if (r.HolderPublicKey.empty()) return Refuse("holderPublicKey is required");
  // Stricter than sm2Verify, which would also take 128 digits: the request key must be the
  // prefixed 130-digit form.
  if (r.HolderPublicKey.size() != 130 || !r.HolderPublicKey.starts_with("04")) {
    return Refuse("holderPublicKey must be 130 hex chars with 04 prefix");
  }
  if (r.IssuerPublicKey.empty()) return Refuse("issuerPublicKey is required");
  const VerifyFunc verify = sm2Verify;

  const auto components = vc::SplitAll(r.VpSdJwt, '~');
  // At least one '~' is needed, because component 1 carries the enveloped credential.
  if (components.size() < 2) return Refuse("VP format invalid");
  const auto parts = vc::SplitAll(components[0], '.');
  if (parts.size() != 3) return Refuse("VP JWT format invalid");
  auto header_raw = Base64URLDecode(parts[0]);
  if (!header_raw) return Refuse("VP JWT header decode failed");
  auto header = ReadHeader(*header_raw);
  if (!header) return Refuse("VP JWT header parse failed");
  if (header->alg != "SM2") return Refuse("VP JWT alg must be SM2");
  if (header->typ != "vp+sd-jwt") return Refuse("VP JWT typ must be vp+sd-jwt");
  auto signature = Base64URLDecode(parts[2]);
  if (!signature) return Refuse("VP JWT signature decode failed");
  if (!verify(r.HolderPublicKey, parts[0] + "." + parts[1], *signature)) {
    return Refuse("VP JWT signature verification failed");
  }
  auto payload_raw = Base64URLDecode(parts[1]);
  if (!payload_raw) return Refuse("VP payload decode failed");
  auto payload = ParseJSON(*payload_raw);
  if (!payload || !payload->is_object()) return Refuse("VP payload parse failed");
  if (StringMember(*payload, "_sd_alg") != "SM3") return Refuse("VP _sd_alg must be SM3");
  // Nonce and aud are compared only when the request expects a value.
  if (!r.ExpectedNonce.empty() && StringMember(*payload, "nonce") != r.ExpectedNonce) return Refuse("VP nonce mismatch");
  if (!r.ExpectedAud.empty() && StringMember(*payload, "aud") != r.ExpectedAud) return Refuse("VP aud mismatch");
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) return Refuse("VP missing exp");
  // A zero Now falls back to the wall clock.
  const std::int64_t now = r.Now != 0 ? r.Now : static_cast<std::int64_t>(std::time(nullptr));
  // "exp" truncated toward zero; comparing as doubles keeps huge values sane.
  const double exp_value = std::trunc(exp->get<double>());
  // Expiry is inclusive of the exp second: exp 100.9 truncates to 100, so now 100 passes and now
  // 101 is refused.
  if (static_cast<double>(now) > exp_value) return Refuse("VP expired");
  auto type = payload->find("type");
  if (type == payload->end() || !type->is_string() || type->get<std::string>() != "VerifiablePresentation") {
    return Refuse("VP payload type must be VerifiablePresentation");
  }
  // Only component 1 is read; further VP components are ignored.
  const std::string credential = extractPresentationVc(*payload, components[1]);
  if (credential.empty()) return Refuse("presentation VC is empty");
  VcCheck check = verifyVcWithClaims(credential, r.IssuerPublicKey, verify);
  // An issuer-side refusal is returned with its own reason, not rewrapped.
  if (!check.result.Verified) return check.result;
  std::string subject;
  if (auto cs = check.payload->find("credentialSubject"); cs != check.payload->end() && cs->is_object()) {
    subject = StringMember(*cs, "id");
  }
  // A missing or non-string subject id becomes "", which cannot match the 130-character key.
  if (!EqualFoldASCII(subject, r.HolderPublicKey)) return Refuse(std::string(kHolderMismatchReason));
  return {true, ""};
}

}  // namespace norvalith::vcverifier
