/*
 * Tests ParseSDJWT, which checks an SD-JWT credential against a map from issuer DID to public key,
 * together with its helpers for digests, splitting and display. The fixture makes a trusted issuer
 * key, a second key that is not in the map, and a subject key text; StandardCredential builds a
 * credential that passes, so each case changes exactly one thing. Refusal cases expect the message
 * of the check that caught that one fault, and leniency cases show which departures from the usual
 * shape still parse. The free tests cover how _sd digests are collected and how raw text is split
 * and shown.
 */
#include "vc/sdjwt.h"

#include <gtest/gtest.h>

#include "vc_test_support.h"

namespace norvalith::vc {
namespace {

using testing_support::Build;
using testing_support::CredentialParts;
using testing_support::Disclosure;
using testing_support::StandardCredential;

class SDJWTTest : public testing::Test {
 protected:
  SDJWTTest() {
    issuer_ = crypto::GenerateKeyPair().value();
    other_ = crypto::GenerateKeyPair().value();
    subject_ = crypto::PubkeyToHex(crypto::GenerateKeyPair().value().pub);
    // Only kDID maps to a key, so signatures by other_ and credentials naming any other issuer are
    // refused.
    issuers_[kDID] = issuer_.pub;
  }
  static constexpr const char* kDID = "did:lxid:0123456789abcdef0123456789abcdef";
  crypto::KeyPair issuer_, other_;
  std::string subject_;
  IssuerKeyMap issuers_;
};

TEST_F(SDJWTTest, AcceptsAWellFormedCredential) {
  auto parts = StandardCredential(kDID, subject_);
  auto claims = ParseSDJWT(Build(parts, issuer_.priv), issuers_);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ(claims->Issuer, kDID);
  EXPECT_EQ(claims->ID, "urn:uuid:vc-1");
  EXPECT_EQ(claims->CredentialSubject.ID, subject_);
  EXPECT_EQ(claims->CredentialSubject.AgentName, "bot");
  EXPECT_EQ(claims->LinkedPerson, "did:lxid:person");
  EXPECT_EQ(claims->ValidUntil, "2030-01-01T00:00:00Z");
}

TEST_F(SDJWTTest, RefusalsNameTheFirstFailingCheck) {
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string want;  // exact text, or prefix when it ends with "..."
  };
  // with returns a maker that starts from the standard credential, applies one edit and signs with
  // the trusted key, so the signature stays valid for the edited payload.
  const auto with = [&](auto edit) {
    return [=, this] {
      auto p = StandardCredential(kDID, subject_);
      edit(p);
      return Build(p, issuer_.priv);
    };
  };
  // A trailing tilde adds one empty disclosure, whose digest is that of the empty string, so the
  // expected message ends with it.
  const std::string empty_digest = DisclosureDigest("");
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "invalid sd-jwt: empty input"},
      {"two parts", [] { return std::string("a.b"); }, "invalid jws: expected 3 parts, got 2"},
      {"four parts", [] { return std::string("a.b.c.d~x"); }, "invalid jws: expected 3 parts, got 4"},
      {"bad header base64", [] { return std::string("a=.b.c"); }, "decode jws header: ..."},
      {"header not an object", [] { return Base64URLEncode("[1]") + ".e30.AA"; }, "parse jws header: ..."},
      {"bad signature base64",
       [] { return Base64URLEncode(R"({"alg":"SM2"})") + "." + Base64URLEncode(R"({"issuer":"x"})") + ".!!"; },
       "decode jws signature: ..."},
      {"unknown issuer", with([](CredentialParts& p) { p.payload["issuer"] = "did:x:y"; }), "unknown issuer: did:x:y"},
      {"absent issuer", with([](CredentialParts& p) { p.payload.erase("issuer"); }), "unknown issuer: "},
      {"status of wrong type", with([](CredentialParts& p) { p.payload["credentialStatus"] = {{"id", "x"}}; }),
       "parse vc claims: ..."},
      {"wrong signer", [&] { return Build(StandardCredential(kDID, subject_), other_.priv); },
       "issuer jws signature verification failed"},
      {"trailing tilde", [&] { return Build(StandardCredential(kDID, subject_), issuer_.priv) + "~"; },
       "disclosure verification failed: disclosure hash not found in _sd: " + empty_digest},
      {"sha-256 with disclosures", with([](CredentialParts& p) { p.payload["_sd_alg"] = "sha-256"; }),
       "disclosure verification failed: unsupported _sd_alg: sha-256"},
      {"four-item disclosure listed", with([](CredentialParts& p) {
         // Listing this four-item disclosure's digest in _sd gets it past the lookup, so the shape
         // check reports the item count instead.
         auto d = Disclosure({"s", "x", 1, 2});
         p.disclosures.push_back(d);
         p.payload["credentialSubject"]["_sd"].push_back(DisclosureDigest(d));
       }),
       "disclosure verification failed: decode disclosure: disclosure must be 2 or 3 items, got 4"},
      {"unlisted disclosure", with([](CredentialParts& p) { p.disclosures.push_back(Disclosure({"s", "x", 1, 2})); }),
       "disclosure verification failed: disclosure hash not found in _sd: ..."},
  };
  for (const auto& c : cases) {
    auto got = ParseSDJWT(c.make(), issuers_);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want.ends_with("...")) {
      const std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST_F(SDJWTTest, LenientWhereTheFormatAllows) {
  struct Case {
    std::string name;
    std::function<void(CredentialParts&)> edit;
    std::string linked_person;
  };
  // Without disclosures any _sd_alg passes, with them SM3 matches in any letter case or may be
  // absent, and the header alg is not checked by this parser.
  const Case cases[] = {
      {"no disclosures, any _sd_alg", [](CredentialParts& p) { p.disclosures.clear(); p.payload["_sd_alg"] = "sha-256"; }, ""},
      {"_sd_alg SM3 in any case", [](CredentialParts& p) { p.payload["_sd_alg"] = "sM3"; }, "did:lxid:person"},
      {"_sd_alg absent", [](CredentialParts& p) { p.payload.erase("_sd_alg"); }, "did:lxid:person"},
      {"header without alg", [](CredentialParts& p) { p.header = {{"alg", "HS256"}}; }, "did:lxid:person"},
      {"digest as {...} in an array", [](CredentialParts& p) {
         // A digest can also be the sole member of an object under "..." inside an array; this
         // disclosure's value is the one LinkedPerson ends up holding.
         auto d = Disclosure({"s", "linkedPerson", "did:later"});
         p.disclosures.push_back(d);
         p.payload["nested"] = {{{"...", DisclosureDigest(d)}}};
       }, "did:later"},
      {"non-text linkedPerson ignored", [](CredentialParts& p) {
         // Replacing all disclosures with one whose value is a number leaves LinkedPerson empty
         // rather than failing.
         auto d = Disclosure({"s", "linkedPerson", 42});
         p.disclosures = {d};
         p.payload["credentialSubject"]["_sd"] = {DisclosureDigest(d)};
       }, ""},
      {"empty salt accepted here", [](CredentialParts& p) {
         // This parser accepts an empty salt, whereas the presentation verifier refuses one.
         auto d = Disclosure({"", "linkedPerson", "did:e"});
         p.disclosures = {d};
         p.payload["credentialSubject"]["_sd"] = {DisclosureDigest(d)};
       }, "did:e"},
  };
  for (const auto& c : cases) {
    auto p = StandardCredential(kDID, subject_);
    c.edit(p);
    auto got = ParseSDJWT(Build(p, issuer_.priv), issuers_);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->LinkedPerson, c.linked_person) << c.name;
  }
}

TEST(SDJWTDigests, CollectionRules) {
  nlohmann::json deep = "leaf";
  nlohmann::json at_limit = nlohmann::json::object();
  // "_sd" at depth 100 is collected; at 101 it is not.
  auto nest = [](int depth, const std::string& digest) {
    nlohmann::json node = {{"_sd", {digest}}};
    for (int i = 0; i < depth; ++i) node = nlohmann::json::array({node});
    return node;
  };
  // Under "..." a digest is taken only when it is the object's sole member, and non-string entries
  // of an _sd list are skipped; the result's order is not relied on, hence the sort.
  nlohmann::json payload = {{"a", nest(99, "ok")}, {"b", nest(100, "too-deep")},
                            {"c", {{"...", "two-members"}, {"x", 1}}}, {"d", {{"...", "single"}}},
                            {"_sd", {"top", 7, nullptr}}};
  auto got = collectSdDigests(payload);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "single", "top"}));
  // 43 characters is the unpadded Base64url length of 32 bytes.
  EXPECT_EQ(DisclosureDigest("x").size(), 43u);
}

TEST(SDJWTReaders, SplitDecodeAndDisplay) {
  // Header and payload end at the first two dots and everything else before the first tilde is the
  // signature, so s.x stays together; empty disclosures between and after others are kept.
  auto s = SplitSDJWT("h.p.s.x~d1~~d3~");
  EXPECT_EQ(s.header, "h");
  EXPECT_EQ(s.payload, "p");
  EXPECT_EQ(s.signature, "s.x");
  EXPECT_EQ(s.disclosures, (std::vector<std::string>{"d1", "", "d3", ""}));
  // Yet a lone trailing tilde after the JWS yields no disclosures at all.
  EXPECT_TRUE(SplitSDJWT("h.p.s~").disclosures.empty());
  // Fewer than three dot parts leaves the header empty.
  EXPECT_TRUE(SplitSDJWT("h.p").header.empty());

  // The payload reader needs only two parts; a payload that does not decode gives an empty object
  // rather than an error, and text after a tilde is ignored.
  EXPECT_EQ(DecodeJWTPayload("nodot").error().message(), "invalid jws: expected at least 2 parts, got 1");
  EXPECT_TRUE(DecodeJWTPayload("h.!!!.s")->empty());
  EXPECT_EQ((*DecodeJWTPayload("h." + Base64URLEncode(R"({"id":"v"})") + ".s~d"))["id"], "v");

  // Empty text and text that does not decode are dropped; a two-item array gives salt and value,
  // its non-string salt shown as empty; an empty array gives an empty object.
  auto shown = ParseDisclosuresForDisplay({"", Disclosure({"salt", "linkedPerson", "did:p"}), Disclosure({7, {1}}),
                                           Disclosure(nlohmann::json::array()), "!!"});
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0], (nlohmann::json{{"salt", "salt"}, {"claim_name", "linkedPerson"}, {"claim_value", "did:p"}}));
  EXPECT_EQ(shown[1], (nlohmann::json{{"salt", ""}, {"value", {1}}}));
  EXPECT_EQ(shown[2], nlohmann::json::object());
}

}  // namespace
}  // namespace norvalith::vc
