/*
 * Parses and checks SD-JWT credentials. ParseSDJWT splits the text on '~' and decodes the
 * dot-separated JWS. It reads the payload into VCAgentClaims through ClaimsFromPayload and
 * verifies the SM2 signature with the key of the issuer that payload names. parseDisclosures then
 * matches each disclosure's SM3 digest against the digests collectSdDigests gathers from the
 * payload. SplitSDJWT, DecodeJWTPayload and ParseDisclosuresForDisplay are the lenient
 * counterparts used for display: they blank or skip what they cannot decode instead of failing.
 */
#include "vc/sdjwt.h"

#include <algorithm>
#include <set>

#include "common/encoding.h"
#include "crypto/sm3.h"

namespace norvalith::vc {
namespace {

// The payload root is depth 0, so members nested more than 100 levels down contribute no digests.
constexpr int kMaxDigestDepth = 100;

// Every numeric kind (signed, unsigned and floating) and any other remaining kind fall into
// "number", matching the wording of the error texts built below.
std::string JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

// A number found in "type", for example, yields "json: cannot unmarshal number into field type of
// type []string".
std::unexpected<Error> TypeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return Fail("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), field, want);
}

// Reads obj[name] into *out when present and not null.
Status ReadString(const nlohmann::json& obj, const char* name, std::string_view path, std::string* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, path, "string");
  *out = it->get<std::string>();
  return {};
}

// An absent or null member leaves *out as it was; a present array clears *out first, so it
// replaces rather than appends.
Status ReadStrings(const nlohmann::json& obj, const char* name, std::string_view path, std::vector<std::string>* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError(*it, path, "[]string");
  out->clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return TypeError(e, path, "string");
    out->push_back(e.get<std::string>());
  }
  return {};
}

// Library exceptions become a failed Result carrying the library's message; the whole text must be
// one JSON value, with no trailing content.
Result<nlohmann::json> ParseJSON(std::string_view bytes) {
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

// Results may repeat and keep walking order; parseDisclosures turns them into a set, so duplicates
// do no harm.
void Collect(const nlohmann::json& node, int depth, std::vector<std::string>* out) {
  if (depth > kMaxDigestDepth || node.is_null()) return;
  if (node.is_object()) {
    // Only an object with exactly one member counts as an array-element digest: {"...": d}
    // contributes d, but {"...": d, "x": 1} does not.
    if (node.size() == 1) {
      auto dots = node.find("...");
      if (dots != node.end() && dots->is_string()) out->push_back(dots->get<std::string>());
    }
    auto sd = node.find("_sd");
    if (sd != node.end() && sd->is_array()) {
      for (const auto& d : *sd) {
        // Non-string entries in an "_sd" array are skipped rather than reported.
        if (d.is_string()) out->push_back(d.get<std::string>());
      }
    }
    // Recursion covers every member, "_sd" included, so digests nested inside disclosed structures
    // are gathered too.
    for (const auto& [key, value] : node.items()) Collect(value, depth + 1, out);
  } else if (node.is_array()) {
    for (const auto& e : node) Collect(e, depth + 1, out);
  }
}

}  // namespace

// The result always has at least one element: "" gives [""], "a~" gives ["a", ""] and "a~~b" gives
// ["a", "", "b"].
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string DisclosureDigest(std::string_view disclosure) {
  // The hash covers the disclosure text exactly as transmitted, not its decoded bytes, so a
  // re-encoded disclosure gets a different digest.
  return Base64URLEncode(crypto::SM3Hash(disclosure));
}

std::vector<std::string> collectSdDigests(const nlohmann::json& payload) {
  std::vector<std::string> out;
  Collect(payload, 0, &out);
  return out;
}

Result<DisclosureEntry> decodeDisclosureEntry(std::string_view disclosure) {
  return decodeDisclosureEntry(disclosure, "decode base64", "parse json");
}

Result<DisclosureEntry> decodeDisclosureEntry(std::string_view disclosure, std::string_view base64_context,
                                              std::string_view json_context) {
  auto raw = Base64URLDecode(disclosure);
  if (!raw) return Wrapf(base64_context, raw.error());
  auto arr = ParseJSON(*raw);
  if (!arr) return Wrapf(json_context, arr.error());
  if (!arr->is_array()) return Fail("{}: json: cannot unmarshal {} into an array", json_context, JSONTypeName(*arr));
  // Only the two-item form [salt, value] and the three-item form [salt, name, value] are accepted.
  if (arr->size() != 2 && arr->size() != 3) return Fail("disclosure must be 2 or 3 items, got {}", arr->size());
  DisclosureEntry e;
  if (!(*arr)[0].is_string()) return Fail("disclosure salt must be a string");
  e.Salt = (*arr)[0].get<std::string>();
  if (arr->size() == 3) {
    if (!(*arr)[1].is_string()) return Fail("disclosure claim name must be a string");
    e.ClaimName = (*arr)[1].get<std::string>();
  }
  // Value is the compact JSON of the last item: ["s", "age", 30] gives ClaimName "age" and Value
  // "30", while ["s", "x"] gives Value "\"x\"" with quotes.
  e.Value = arr->back().dump();
  return e;
}

Result<std::vector<DisclosureEntry>> parseDisclosures(const std::vector<std::string>& disclosures,
                                                     std::string_view payload_bytes) {
  auto payload = ParseJSON(payload_bytes);
  if (!payload) return Wrapf("parse payload for _sd", payload.error());
  if (!payload->is_object()) return Fail("parse payload for _sd: json: cannot unmarshal {} into map", JSONTypeName(*payload));
  // Only a non-empty string _sd_alg is checked; an absent, non-string or empty one is accepted as
  // SM3.
  if (auto alg = payload->find("_sd_alg"); alg != payload->end() && alg->is_string()) {
    std::string value = alg->get<std::string>();
    std::string lower = value;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127; "SM3" and "sm3"
    // both pass.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!value.empty() && lower != "sm3") return Fail("unsupported _sd_alg: {}", value);
  }
  const auto list = collectSdDigests(*payload);
  const std::set<std::string> digests(list.begin(), list.end());
  std::vector<DisclosureEntry> out;
  // The first disclosure whose digest the payload does not list fails the whole call; accepted
  // entries keep the input order.
  for (const auto& d : disclosures) {
    const std::string digest = DisclosureDigest(d);
    if (!digests.contains(digest)) return Fail("disclosure hash not found in _sd: {}", digest);
    auto entry = decodeDisclosureEntry(d);
    if (!entry) return Wrapf("decode disclosure", entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<VCAgentClaims> ClaimsFromPayload(const nlohmann::json& p) {
  if (!p.is_object()) return TypeError(p, "VCAgentClaims", "object");
  VCAgentClaims c;
  Status s;
  // Each absent or null member keeps its default; a wrong type fails with the member's path, and
  // later members are not read.
  if (!(s = ReadStrings(p, "@context", "@context", &c.Context))) return std::unexpected(s.error());
  if (!(s = ReadStrings(p, "type", "type", &c.Type))) return std::unexpected(s.error());
  for (auto [name, field] : {std::pair{"issuer", &c.Issuer}, std::pair{"id", &c.ID},
                             std::pair{"credentialStatus", &c.CredentialStatus}, std::pair{"validFrom", &c.ValidFrom},
                             std::pair{"validUntil", &c.ValidUntil}, std::pair{"_sd_alg", &c.SDAlg},
                             std::pair{"linkedPerson", &c.LinkedPerson}}) {
    if (!(s = ReadString(p, name, name, field))) return std::unexpected(s.error());
  }
  if (auto cs = p.find("credentialSubject"); cs != p.end() && !cs->is_null()) {
    if (!cs->is_object()) return TypeError(*cs, "credentialSubject", "object");
    auto& sub = c.CredentialSubject;
    for (auto [name, field] : {std::pair{"id", &sub.ID}, std::pair{"agentName", &sub.AgentName},
                               std::pair{"agentDomain", &sub.AgentDomain}, std::pair{"subjectType", &sub.SubjectType}}) {
      // Paths are prefixed, e.g. "credentialSubject.agentName", so the error names the nested
      // field.
      if (!(s = ReadString(*cs, name, std::string("credentialSubject.") + name, field))) return std::unexpected(s.error());
    }
    if (!(s = ReadStrings(*cs, "_sd", "credentialSubject._sd", &sub.SD))) return std::unexpected(s.error());
  }
  if (auto schemas = p.find("credentialSchema"); schemas != p.end() && !schemas->is_null()) {
    if (!schemas->is_array()) return TypeError(*schemas, "credentialSchema", "[]CredentialSchema");
    for (const auto& e : *schemas) {
      // A null schema entry becomes an empty CredentialSchema, so the list keeps the same
      // positions as the JSON array.
      if (e.is_null()) {
        c.CredentialSchemas.push_back({});
        continue;
      }
      if (!e.is_object()) return TypeError(e, "credentialSchema", "CredentialSchema");
      CredentialSchema cs;
      if (!(s = ReadString(e, "id", "credentialSchema.id", &cs.ID))) return std::unexpected(s.error());
      if (!(s = ReadString(e, "type", "credentialSchema.type", &cs.Type))) return std::unexpected(s.error());
      c.CredentialSchemas.push_back(std::move(cs));
    }
  }
  return c;
}

Result<VCAgentClaims> ParseSDJWT(std::string_view text, const IssuerKeyMap& issuers) {
  // Rejected early: SplitAll would turn "" into one empty JWS and report a parts count instead.
  if (text.empty()) return Fail("invalid sd-jwt: empty input");
  const auto components = SplitAll(text, '~');
  const auto parts = SplitAll(components[0], '.');
  if (parts.size() != 3) return Fail("invalid jws: expected 3 parts, got {}", parts.size());

  auto header_raw = Base64URLDecode(parts[0]);
  if (!header_raw) return Wrapf("decode jws header", header_raw.error());
  auto header = ParseJSON(*header_raw);
  if (!header) return Wrapf("parse jws header", header.error());
  if (!header->is_object()) return Wrapf("parse jws header", TypeError(*header, "header", "object").error());
  // The header members are only type-checked and their values discarded; absent ones pass.
  for (const char* member : {"alg", "kid", "typ"}) {
    std::string ignored;
    if (auto s = ReadString(*header, member, member, &ignored); !s) return Wrapf("parse jws header", s.error());
  }

  auto payload_raw = Base64URLDecode(parts[1]);
  if (!payload_raw) return Wrapf("decode jws payload", payload_raw.error());
  auto payload = ParseJSON(*payload_raw);
  if (!payload) return Wrapf("parse vc claims", payload.error());
  auto claims = ClaimsFromPayload(*payload);
  if (!claims) return Wrapf("parse vc claims", claims.error());

  auto signature = Base64URLDecode(parts[2]);
  if (!signature) return Wrapf("decode jws signature", signature.error());

  // The issuer is looked up by the name in the payload, so the signature check below is what ties
  // that name to the text; an entry whose key tests false counts as unknown.
  auto issuer = issuers.find(claims->Issuer);
  if (issuer == issuers.end() || !issuer->second) return Fail("unknown issuer: {}", claims->Issuer);
  // The signed input is the two Base64url texts as received, joined by ".", not their decoded
  // bytes.
  const std::string signing_input = parts[0] + "." + parts[1];
  if (!crypto::SM2Verify(issuer->second, signing_input, *signature)) {
    return Fail("issuer jws signature verification failed");
  }
  // With no '~' at all the claims are returned as soon as the signature holds, with no disclosure
  // check.
  if (components.size() == 1) return claims;

  std::vector<std::string> disclosures(components.begin() + 1, components.end());
  auto entries = parseDisclosures(disclosures, *payload_raw);
  if (!entries) return Wrapf("disclosure verification failed", entries.error());
  // Only linkedPerson disclosures are copied into the claims, and only when their value is a JSON
  // string; a later one overwrites an earlier one.
  for (const auto& e : *entries) {
    if (e.ClaimName != "linkedPerson") continue;
    auto v = ParseJSON(e.Value);
    if (v && v->is_string()) claims->LinkedPerson = v->get<std::string>();
  }
  return claims;
}

SplitParts SplitSDJWT(std::string_view text) {
  SplitParts out;
  const size_t tilde = text.find('~');
  const std::string_view jws = text.substr(0, tilde);
  const std::string_view rest = tilde == std::string_view::npos ? std::string_view() : text.substr(tilde + 1);
  const size_t d1 = jws.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : jws.find('.', d1 + 1);
  // The three parts are filled only when there are at least two dots; with fewer all stay empty,
  // and "a.b.c.d" gives signature "c.d".
  if (d2 != std::string_view::npos) {
    out.header = jws.substr(0, d1);
    out.payload = jws.substr(d1 + 1, d2 - d1 - 1);
    out.signature = jws.substr(d2 + 1);
  }
  // A lone trailing '~' leaves rest empty, so "x~" has no disclosures, unlike SplitAll; "x~a~"
  // gives ["a", ""].
  if (!rest.empty()) out.disclosures = SplitAll(rest, '~');
  return out;
}

Result<nlohmann::json> DecodeJWTPayload(std::string_view text) {
  const std::string_view jws = text.substr(0, text.find('~'));
  const size_t d1 = jws.find('.');
  if (d1 == std::string_view::npos) return Fail("invalid jws: expected at least 2 parts, got 1");
  const size_t d2 = jws.find('.', d1 + 1);
  // The payload is the text between the first and second dot, or up to the end of the JWS when
  // only one dot exists: "h.p" gives "p".
  const std::string_view part = jws.substr(d1 + 1, d2 == std::string_view::npos ? std::string_view::npos : d2 - d1 - 1);
  auto raw = Base64URLDecode(part);
  if (!raw) return nlohmann::json::object();
  auto payload = ParseJSON(*raw);
  if (!payload || !payload->is_object()) return nlohmann::json::object();
  return *payload;
}

std::vector<nlohmann::json> ParseDisclosuresForDisplay(const std::vector<std::string>& disclosures) {
  std::vector<nlohmann::json> out;
  for (const auto& d : disclosures) {
    auto raw = Base64URLDecode(d);
    if (!raw) continue;
    auto arr = ParseJSON(*raw);
    if (!arr || !arr->is_array()) continue;
    nlohmann::json m = nlohmann::json::object();
    // A non-string salt or name is shown as ""; the claim value stays JSON, so numbers and objects
    // keep their type.
    if (!arr->empty()) m["salt"] = (*arr)[0].is_string() ? (*arr)[0].get<std::string>() : "";
    if (arr->size() == 3) {
      m["claim_name"] = (*arr)[1].is_string() ? (*arr)[1].get<std::string>() : "";
      m["claim_value"] = (*arr)[2];
    } else if (arr->size() == 2) {
      m["value"] = (*arr)[1];
    }
    // Arrays of other lengths still produce an entry: [] gives {} and a four-item array gives only
    // "salt".
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace norvalith::vc
