// identity_vp and identity_verify_vp: proving the agent's real-name link to an
// audience, and checking another agent's proof against the trusted issuers.

#include <vector>

#include "identity/status.h"
#include "logger/logger.h"
#include "tools/descriptions.h"
#include "tools/registry.h"
#include "tools/result.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::tools {
namespace {

constexpr std::string_view kNotVerifiedReason = "no matching issuer key found or signature verification failed";

// Whether `key_text` (any accepted hex form) names one of the trusted keys.
bool isTrustedIssuerKey(const vc::IssuerKeyMap& trusted, std::string_view key_text) {
  auto key = vcverifier::PublicKeyFromHex(key_text);
  if (!key) return false;
  const std::string normal = vcverifier::PubKeyToHex(*key);
  for (const auto& [did, trusted_key] : trusted) {
    if (vcverifier::PubKeyToHex(trusted_key) == normal) return true;
  }
  return false;
}

}  // namespace

void ToolRegistry::registerIdentityVP(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<VPRequest>("identity_vp", std::string(descriptions::kIdentityVP));
  bindTool<VPRequest>(server, spec, &ToolRegistry::handleIdentityVP);
}

void ToolRegistry::registerIdentityVerifyVP(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<verifyVPArgs>("identity_verify_vp", std::string(descriptions::kIdentityVerifyVP));
  bindTool<verifyVPArgs>(server, spec, &ToolRegistry::handleIdentityVerifyVP);
}

mcp::CallToolResult ToolRegistry::handleIdentityVP(const mcp::CallContext&, const VPRequest& args) {
  constexpr std::string_view tool = "identity_vp";
  auto [agent_id, store] = prepareStore();
  logger::Info("identity_vp enter: id={} aud={}", agent_id, args.aud);
  if (auto failed = loadAgent("identity_vp", agent_id, store, tool)) return *failed;
  if (auto failed = gateLinked("identity_vp", agent_id, store, tool)) return *failed;
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("identity_vp load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, fmt::format("load private key failed: {}", key.error()));
  }
  auto vp = VPSvc.GenerateVP(agent_id, args.aud, args.expires_in, args.disclosed_claims, *key, store);
  if (!vp) {
    logger::Error("identity_vp failed: id={} err={}", agent_id, vp.error());
    return errorResult(tool, vp.error().message());
  }
  logger::Info("identity_vp ok: id={} aud={}", agent_id, args.aud);
  return jsonResult(tool, vp->ToJSON());
}

mcp::CallToolResult ToolRegistry::handleIdentityVerifyVP(const mcp::CallContext&, const verifyVPArgs& args) {
  constexpr std::string_view tool = "identity_verify_vp";
  logger::Info("identity_verify_vp enter");
  if (args.vp_sd_jwt.empty()) return errorResult(tool, "vp_sd_jwt is required");
  if (args.holder_public_key.empty()) return errorResult(tool, "holder_public_key is required");

  const bool caller_key = !args.issuer_public_key.empty();
  std::vector<std::string> candidates;
  if (caller_key) {
    candidates.push_back(args.issuer_public_key);
  } else {
    for (const auto& [did, key] : IssuerPubKeys) candidates.push_back(vcverifier::PubKeyToHex(key));
  }
  if (candidates.empty()) return errorResult(tool, "no issuer public key configured");

  const vcverifier::Client verifier;
  for (const auto& candidate : candidates) {
    const vcverifier::VpVerifyRequest request{
        .VpSdJwt = args.vp_sd_jwt,
        .HolderPublicKey = args.holder_public_key,
        .ExpectedNonce = args.expected_nonce,
        .ExpectedAud = args.expected_aud,
        .Now = 0,
        .IssuerPublicKey = candidate,
    };
    if (!verifier.Verify(&request).Verified) continue;
    json::Map verified = {{"issuer", candidate}, {"verified", true}};
    // A key the caller brought vouches only for itself: naming the platform
    // beside it would lend the platform's authority to any issuer.
    if (!caller_key || isTrustedIssuerKey(IssuerPubKeys, candidate)) {
      verified["issuerName"] = identity::kPlatformName;
    }
    return jsonMapResult(tool, verified);
  }
  // One fixed reason: the individual refusals would tell a forger which
  // check to work on next.
  return jsonMapResult(tool, json::Map{{"reason", kNotVerifiedReason}, {"verified", false}});
}

}  // namespace norvalith::tools
