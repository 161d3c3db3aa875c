/*
 * Turns the built-in trusted-issuer list into a map from DID to SM2 key, skipping empty DIDs and
 * keys that fail to parse.
 */
#include "endpoints/issuers.h"

namespace norvalith::endpoints {

IssuerKeys buildIssuerPubKeyMap(std::span<const build::TrustedIssuer> issuers) {
  IssuerKeys out;
  for (const auto& issuer : issuers) {
    if (issuer.did.empty()) continue;  // the list's end marker
    // When a DID repeats, the first key stays, because emplace does not overwrite.
    if (auto key = crypto::HexToPubkey(issuer.public_key_text)) out.emplace(std::string(issuer.did), *key);
  }
  return out;
}

IssuerKeys buildIssuerPubKeyMap() { return buildIssuerPubKeyMap(build::kTrustedIssuers); }

}  // namespace norvalith::endpoints
