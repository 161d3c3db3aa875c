// The SD-JWT credential format: an SM2-signed JWS whose payload lists SM3
// digests of the selective-disclosure texts that follow it, "~"-separated.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "crypto/sm2.h"

namespace norvalith::vc {

using IssuerKeyMap = std::map<std::string, crypto::PublicKey>;

struct CredentialSubjectClaims {
  std::string ID;  // the agent's public-key text
  std::string AgentName;
  std::string AgentDomain;
  std::string SubjectType;
  std::vector<std::string> SD;
};

struct CredentialSchema {
  std::string ID;
  std::string Type;
};

struct VCAgentClaims {
  std::vector<std::string> Context;
  std::vector<std::string> Type;
  std::string Issuer;
  std::string ID;
  std::string CredentialStatus;
  std::string ValidFrom;
  std::string ValidUntil;
  CredentialSubjectClaims CredentialSubject;
  std::vector<CredentialSchema> CredentialSchemas;
  std::string SDAlg;
  std::string LinkedPerson;
};

struct DisclosureEntry {
  std::string Salt;
  std::string ClaimName;  // empty for the two-item (array element) form
  std::string Value;      // raw JSON text of the last item
};

struct SplitParts {
  std::string header, payload, signature;
  std::vector<std::string> disclosures;
};

// The full check: JWS shape, issuer known, issuer signature, disclosures
// listed in the payload's digests. Returns the payload's claims.
Result<VCAgentClaims> ParseSDJWT(std::string_view text, const IssuerKeyMap& issuers);

// No decoding and no checks.
SplitParts SplitSDJWT(std::string_view text);

// The payload as a generic JSON object, best effort: bad Base64url or JSON
// gives an empty object. Fails only when the text has no "." at all.
Result<nlohmann::json> DecodeJWTPayload(std::string_view text);

// One display map per decodable disclosure ("salt", "claim_name",
// "claim_value" or "value"); undecodable ones are skipped.
std::vector<nlohmann::json> ParseDisclosuresForDisplay(const std::vector<std::string>& disclosures);

// Base64url (unpadded) SM3 of the disclosure text as it appears.
std::string DisclosureDigest(std::string_view disclosure);

// Every digest the payload lists ("_sd" arrays and {"...": d} objects),
// walked to depth 100.
std::vector<std::string> collectSdDigests(const nlohmann::json& payload);

Result<DisclosureEntry> decodeDisclosureEntry(std::string_view disclosure);
// The same rule with the caller's context texts for the two decoding steps.
Result<DisclosureEntry> decodeDisclosureEntry(std::string_view disclosure, std::string_view base64_context,
                                              std::string_view json_context);
Result<std::vector<DisclosureEntry>> parseDisclosures(const std::vector<std::string>& disclosures,
                                                     std::string_view payload_bytes);

// Reads the claims from a decoded payload object.
Result<VCAgentClaims> ClaimsFromPayload(const nlohmann::json& payload);

// Splits on every occurrence of `sep`.
std::vector<std::string> SplitAll(std::string_view text, char sep);

}  // namespace norvalith::vc
