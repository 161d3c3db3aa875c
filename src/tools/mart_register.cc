// The marketplace proof (a presentation for the marketplace's audience) and
// registration with it.
#include "common/encoding.h"
#include "crypto/sealed.h"
#include "logger/logger.h"
#include "tools/registry.h"

namespace norvalith::tools {

// Only the issuer-signed JWT before the first '~' is decoded, e.g. "h.p.s~d1~" gives "h.p.s". A
// missing or non-string issuer, an empty issuer, or an issuer not in IssuerPubKeys yields "".
std::string ToolRegistry::resolveIssuerKey(std::string_view credential) const {
  auto payload = vc::DecodeJWTPayload(credential.substr(0, credential.find('~')));
  if (!payload || !payload->is_object()) return "";
  auto issuer = payload->find("issuer");
  if (issuer == payload->end() || !issuer->is_string() || issuer->get<std::string>().empty()) return "";
  auto key = IssuerPubKeys.find(issuer->get<std::string>());
  return key == IssuerPubKeys.end() ? "" : crypto::PubkeyToHex(key->second);
}

// Decodes the payload segment by hand. In "a.b.c~x" it takes "b"; with no second dot it takes
// everything after the first. The parse is called with exceptions off, so bad JSON yields a
// non-object and returns "", as does any other failure.
std::string ToolRegistry::extractVPNonce(std::string_view vp) {
  const std::string_view jwt = vp.substr(0, vp.find('~'));
  const size_t first = jwt.find('.');
  if (first == std::string_view::npos) return "";
  const size_t second = jwt.find('.', first + 1);
  auto decoded = Base64URLDecode(jwt.substr(first + 1, second == std::string_view::npos ? jwt.npos : second - first - 1));
  if (!decoded) return "";
  auto payload = nlohmann::json::parse(*decoded, nullptr, false);
  if (!payload.is_object()) return "";
  auto nonce = payload.find("nonce");
  return nonce != payload.end() && nonce->is_string() ? nonce->get<std::string>() : "";
}

Result<mart::VpCredential> ToolRegistry::generateMartVP(const std::string& agent_id,
                                                        const storage::AgentStore& store) const {
  auto key = loadPrivKey(store);
  if (!key) return Wrapf("load key", key.error());
  // The proof is fixed to the marketplace audience, is valid for 300 seconds and additionally
  // discloses linkedPerson.
  auto vp = VPSvc.GenerateVP(agent_id, "ra-devu", 300, {"linkedPerson"}, *key, store);
  if (!vp) return Wrapf("generate vp", vp.error());

  std::string issuer_key;
  if (store.VCExists()) {
    std::string serialized = crypto::SerializePrivateKey(*key);
    auto credential = store.LoadEncryptedVC(serialized);
    crypto::Wipe(serialized);
    if (credential) issuer_key = resolveIssuerKey(*credential);
  }
  // The issuer key comes from the stored VC, so a missing or undecryptable VC fails here even
  // after the VP itself was generated.
  if (issuer_key.empty()) return Fail("issuer pubkey not found");
  logger::Info("mart vp generated: id={} aud=ra-devu", agent_id);
  // The nonce may be "" when extractVPNonce cannot read it; the credential is still returned.
  return mart::VpCredential{vp->VpSdJwt, crypto::PubkeyToHex(key->Public()), issuer_key, extractVPNonce(vp->VpSdJwt)};
}

// Errors from the marketplace client pass through unchanged. An empty product code counts as
// success but is not saved. A failed save is only logged, and the code is still returned to the
// caller.
Result<std::string> ToolRegistry::doMartRegister(const std::string& agent_id, const storage::AgentStore& store,
                                                 mart::AgentRegisterRequest request) const {
  auto credential = generateMartVP(agent_id, store);
  if (!credential) return Wrapf("generate vp", credential.error());
  request.Credential = std::move(*credential);
  auto code = MartCli->AgentRegister(request);
  if (!code) return std::unexpected(code.error());
  // An answer without a code has nothing worth keeping; an empty entry would
  // only show up later as a product nobody can address.
  if (code->empty()) return code;
  if (auto st = store.SaveAgentCode(*code); !st) {
    logger::Warn("doMartRegister: save productCode failed: id={} err={}", agent_id, st.error());
  }
  return code;
}

}  // namespace norvalith::tools
