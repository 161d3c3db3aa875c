// The trusted credential issuers: each DID with the SM2 key that must have
// signed its credentials.
#pragma once

#include <map>
#include <span>
#include <string>

#include "BuildConfig.h"
#include "crypto/sm2.h"

namespace norvalith::endpoints {

using IssuerKeys = std::map<std::string, crypto::PublicKey>;

// A fresh map with fresh key objects on every call, from the built-in list;
// an entry whose key does not parse is left out without a message.
IssuerKeys buildIssuerPubKeyMap();
IssuerKeys buildIssuerPubKeyMap(std::span<const build::TrustedIssuer> issuers);

}  // namespace norvalith::endpoints
