// Builds credentials and presentations in tests, signed with our own keys, so
// each check can be reached with exactly one thing wrong.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "crypto/sm2.h"
#include "vc/sdjwt.h"

namespace norvalith::testing_support {

inline std::string Disclosure(const nlohmann::json& array) { return Base64URLEncode(array.dump()); }

struct CredentialParts {
  nlohmann::json header = {{"alg", "SM2"}, {"typ", "vc+sd-jwt"}};
  nlohmann::json payload;
  std::vector<std::string> disclosures;
};

// header.payload.signature[~disclosure...], signed by `signer`.
inline std::string Build(const CredentialParts& parts, const crypto::PrivateKey& signer) {
  const std::string input = Base64URLEncode(parts.header.dump()) + "." + Base64URLEncode(parts.payload.dump());
  std::string out = input + "." + Base64URLEncode(crypto::SM2Sign(signer, input).value());
  for (const auto& d : parts.disclosures) out += "~" + d;
  return out;
}

// A well-formed credential for `subject` with the usual four disclosures,
// each listed in the subject's "_sd".
inline CredentialParts StandardCredential(const std::string& issuer_did, const std::string& subject_key_text) {
  CredentialParts c;
  c.disclosures = {
      Disclosure({"s1", "agent_pubkey", subject_key_text}),
      Disclosure({"s2", "expirationDate", "2030-01-01T00:00:00Z"}),
      Disclosure({"s3", "issuer", issuer_did}),
      Disclosure({"s4", "linkedPerson", "did:lxid:person"}),
  };
  nlohmann::json sd = nlohmann::json::array();
  for (const auto& d : c.disclosures) sd.push_back(vc::DisclosureDigest(d));
  c.payload = {{"@context", {"https://www.w3.org/ns/credentials/v2"}},
               {"id", "urn:uuid:vc-1"},
               {"type", {"VerifiableCredential"}},
               {"issuer", issuer_did},
               {"validFrom", "2026-01-01T00:00:00Z"},
               {"validUntil", "2030-01-01T00:00:00Z"},
               {"credentialSubject", {{"id", subject_key_text}, {"agentName", "bot"}, {"agentDomain", "https://bot"},
                                      {"subjectType", "agent"}, {"_sd", sd}}},
               {"_sd_alg", "SM3"}};
  return c;
}

}  // namespace norvalith::testing_support
