/*
 * Tests the three viewers: vcInfoView annotates a signed SD-JWT credential with description
 * members, vcRawView shows its decoded header, payload, signature and disclosures, and vpParseView
 * does the same for a presentation. The fixture signs one standard credential with a fresh issuer
 * key for a fresh holder key, so each test can compare a view with the exact parts that were
 * signed. Presentations come from vcverifier::PresentVP signed with the holder key, so the parse
 * view is checked against real builder output. The last tests feed malformed text to show where
 * each viewer refuses and where it is lenient.
 */
#include "tools/vc_display.h"

#include <gtest/gtest.h>

#include "vc_test_support.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::tools {
namespace {

using testing_support::Build;
using testing_support::CredentialParts;
using testing_support::Disclosure;
using testing_support::StandardCredential;

constexpr const char* kDID = "did:lxid:0123456789abcdef0123456789abcdef";

class VCDisplayTest : public testing::Test {
 protected:
  // Keys are new for every test, so credential_ differs each time; assertions compare against
  // parts_ and holder_hex_ rather than fixed credential text.
  VCDisplayTest() {
    issuer_ = crypto::GenerateKeyPair().value();
    holder_ = crypto::GenerateKeyPair().value();
    holder_hex_ = crypto::PubkeyToHex(holder_.pub);
    // parts_ keeps the unsigned header, payload and disclosures, so views can be checked member by
    // member against what was signed.
    parts_ = StandardCredential(kDID, holder_hex_);
    credential_ = Build(parts_, issuer_.priv);
  }

  crypto::KeyPair issuer_, holder_;
  std::string holder_hex_, credential_;
  CredentialParts parts_;
};

TEST_F(VCDisplayTest, InfoDescribesPresentMembersAndDisclosures) {
  auto view = vcInfoView(credential_).value();
  EXPECT_EQ(view["vc_format"], "SD-JWT (IETF Selective Disclosure JWT)");
  EXPECT_EQ(view["vc_id"], "urn:uuid:vc-1");
  EXPECT_EQ(view["issuer"], kDID);
  EXPECT_EQ(view["jwt_header"]["alg"], "SM2");
  EXPECT_EQ(view["jwt_header"]["typ"], "vc+sd-jwt");
  EXPECT_EQ(view["jwt_header"]["typ_desc"], "JWT 类型，vc+sd-jwt 表示 SD-JWT 格式的可验证凭证");

  const auto& claims = view["claims"];
  // Each payload member of the standard credential is expected unchanged, next to a sibling member
  // named with a _desc suffix.
  for (const char* name : {"@context", "type", "issuer", "id", "validFrom", "validUntil", "credentialSubject",
                           "_sd_alg"}) {
    EXPECT_EQ(claims[name], parts_.payload[name]) << name;
    EXPECT_TRUE(claims.contains(std::string(name) + "_desc")) << name;
  }
  EXPECT_EQ(claims["validUntil_desc"], "VC 过期时间（ISO8601）");
  // The subject's own "_sd" stays inside the subject; absent members are not shown.
  for (const char* absent : {"_sd", "_sd_desc", "credentialStatus", "credentialSchema", "linkedPerson"}) {
    EXPECT_FALSE(claims.contains(absent)) << absent;
  }

  // The standard credential carries four disclosures; index 0 is agent_pubkey and index 3 is
  // linkedPerson, in the order they were appended.
  ASSERT_EQ(view["disclosures"].size(), 4u);
  // A named disclosure's desc joins the claim name and value with a colon and a space.
  EXPECT_EQ(view["disclosures"][0]["desc"], "agent_pubkey: " + holder_hex_);
  EXPECT_EQ(view["disclosures"][3]["claim_value"], "did:lxid:person");
  EXPECT_TRUE(view["disclosures_desc"].is_string());
}

TEST_F(VCDisplayTest, InfoOfBareJWSAndOfOddValues) {
  CredentialParts bare = parts_;
  // Two three-item disclosures with non-string values, and one two-item disclosure that has a salt
  // and a value but no claim name.
  bare.disclosures = {Disclosure({"s", "level", 2}), Disclosure({"s", "tags", {"a", "b"}}), Disclosure({"s", "x"})};
  auto view = vcInfoView(Build(bare, issuer_.priv)).value();
  ASSERT_EQ(view["disclosures"].size(), 3u);
  EXPECT_EQ(view["disclosures"][0]["desc"], "level: 2");
  // A non-string value is shown as compact JSON text, so the array prints without spaces.
  EXPECT_EQ(view["disclosures"][1]["desc"], R"(tags: ["a","b"])");
  EXPECT_FALSE(view["disclosures"][2].contains("desc"));  // array-element form has no name
  EXPECT_EQ(view["disclosures"][2]["value"], "x");

  // With no disclosures and no id, the view still succeeds: both disclosure members are omitted
  // and vc_id is null.
  bare.disclosures.clear();
  bare.payload.erase("id");
  view = vcInfoView(Build(bare, issuer_.priv)).value();
  EXPECT_FALSE(view.contains("disclosures"));
  EXPECT_FALSE(view.contains("disclosures_desc"));
  EXPECT_TRUE(view["vc_id"].is_null());
}

TEST_F(VCDisplayTest, RawShowsDecodedPartsAndSourceOfEachDisclosure) {
  auto view = vcRawView(credential_).value();
  EXPECT_EQ(view["vc_format"], "SD-JWT");
  EXPECT_EQ(view["raw_sd_jwt"], credential_);
  EXPECT_EQ(view["header"], parts_.header);
  EXPECT_EQ(view["payload"], parts_.payload);
  // The signature is compared with SplitSDJWT's own split, so the raw view must pass the third
  // part through without re-encoding.
  EXPECT_EQ(view["signature"], vc::SplitSDJWT(credential_).signature);
  ASSERT_EQ(view["disclosures"].size(), 4u);
  // Each entry's raw member is the disclosure text exactly as built, in input order.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(view["disclosures"][i]["raw"], parts_.disclosures[i]);

  // Bare JWS with a header that is not Base64url JSON.
  const std::string jws = credential_.substr(0, credential_.find('~'));
  // Only the header part is replaced with text that does not decode; the view still succeeds, with
  // a null header, and disclosures are null because the text has no tilde.
  auto bare = vcRawView("%%%" + jws.substr(jws.find('.'))).value();
  EXPECT_TRUE(bare["disclosures"].is_null());
  EXPECT_TRUE(bare["header"].is_null());
  EXPECT_EQ(bare["payload"], parts_.payload);
}

TEST_F(VCDisplayTest, CredentialViewsRefuseAMalformedJWS) {
  // An empty string, fewer than three dot parts, an empty header part before a tilde, and an empty
  // payload part all give the same message from both views.
  for (const char* bad : {"", "abc", "a.b", ".b.c~x", "a..c"}) {
    auto info = vcInfoView(bad);
    auto raw = vcRawView(bad);
    ASSERT_FALSE(info) << bad;
    ASSERT_FALSE(raw) << bad;
    EXPECT_EQ(info.error().message(), "invalid VC JWT format");
    EXPECT_EQ(raw.error().message(), "invalid VC JWT format");
  }
}

TEST_F(VCDisplayTest, ParseShowsAPresentationBuiltHere) {
  // Fields are the credential, the claims to disclose, nonce, audience, issued-at 1000, expiry
  // 1300, the holder kid and a 64-character private-key text.
  vcverifier::VpPresentRequest r{credential_, {"agent_pubkey"}, "nonce-1", "ra-devu", 1000, 1300,
                                 holder_hex_, std::string(64, 'k')};
  // The callback ignores its first argument and signs the input with the holder key.
  const auto sign = [&](std::string_view, std::string_view in) { return crypto::SM2Sign(holder_.priv, in); };
  const std::string vp = vcverifier::PresentVP(&r, sign).value().VpSdJwt;
  auto view = vpParseView(vp).value();
  EXPECT_EQ(view["vp_jwt_header"]["alg"], "SM2");
  EXPECT_EQ(view["vp_jwt_header"]["typ"], "vp+sd-jwt");
  EXPECT_EQ(view["vp_jwt_header"]["kid"], holder_hex_);
  const auto& payload = view["vp_payload"];
  EXPECT_EQ(payload["aud"], "ra-devu");
  EXPECT_EQ(payload["nonce"], "nonce-1");
  EXPECT_EQ(payload["exp"], 1300);
  EXPECT_EQ(payload["exp_desc"], "过期时间（Unix 秒），VP 默认 5 分钟有效");
  // PresentVP writes a holder member into the payload, yet the parse view does not show it.
  EXPECT_FALSE(payload.contains("holder"));

  // Only agent_pubkey was requested, but the presentation's single disclosure is named id and
  // carries the credential after a data URL prefix; claim_desc repeats name and value.
  ASSERT_EQ(view["disclosures"].size(), 1u);
  const auto& d = view["disclosures"][0];
  EXPECT_EQ(d["claim_name"], "id");
  const std::string value = d["claim_value"];
  EXPECT_EQ(value.rfind("data:application/vc+sd-jwt,", 0), 0u);
  EXPECT_EQ(d["claim_desc"], "披露字段：id = " + value);
  // raw is everything after the first tilde, which holds because the presentation has exactly one
  // disclosure.
  EXPECT_EQ(d["raw"], vp.substr(vp.find('~') + 1));
  EXPECT_TRUE(view["vp_sd_jwt_desc"].is_string());
}

TEST_F(VCDisplayTest, ParseIsLenientInsideAThreePartJWS) {
  const std::string good = Disclosure({"salt", "linkedPerson", "did:x"});
  // Header and payload that do not decode give empty alg and kid and an empty payload object
  // rather than an error; the undecodable %%% and the empty component between tildes are dropped,
  // leaving only the good disclosure.
  auto mixed = vpParseView("!!.!!.sig~%%%~~" + good).value();
  EXPECT_EQ(mixed["vp_jwt_header"]["alg"], "");
  EXPECT_EQ(mixed["vp_jwt_header"]["kid"], "");
  EXPECT_EQ(mixed["vp_payload"], json::Map::object());
  ASSERT_EQ(mixed["disclosures"].size(), 1u);
  EXPECT_EQ(mixed["disclosures"][0]["raw"], good);
  EXPECT_EQ(mixed["disclosures"][0]["claim_desc"], "披露字段：linkedPerson = did:x");

  // A three-part JWS with no tilde succeeds; both disclosure members are omitted while the header
  // and description stay.
  auto bare = vpParseView("a.b.c").value();
  EXPECT_FALSE(bare.contains("disclosures"));
  EXPECT_FALSE(bare.contains("disclosures_desc"));
  EXPECT_TRUE(bare.contains("vp_jwt_header"));
  EXPECT_TRUE(bare.contains("vp_sd_jwt_desc"));

  struct Case {
    const char* text;
    const char* error;
  };
  // Refusal happens only for empty input or a dot-part count other than three before the first
  // tilde.
  for (const Case& c : {Case{"", "vp_sd_jwt is required"},
                        Case{"nodots", "invalid VP JWT: expected 3 parts (header.payload.signature)"},
                        Case{"a.b.c.d~x", "invalid VP JWT: expected 3 parts (header.payload.signature)"}}) {
    auto got = vpParseView(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace norvalith::tools
