/*
 * Tests the presentation builder PresentVP, the verifier Client().Verify, and verifyVcWithClaims
 * for a credential on its own. The fixture signs a standard credential with a fresh issuer key for
 * a fresh holder key. Present wraps a credential in a presentation signed by any chosen key, and
 * Check verifies with nonce nonce-1, audience ra-devu, time 1500 and the fixture's keys unless
 * told otherwise. Resigned decodes a presentation's header and payload, lets a test edit them and
 * signs again with the holder key, so one field can be wrong while the holder signature still
 * holds. Verify reports failure through a reason text, and an empty reason means verified.
 */
#include "vcverifier/vcverifier.h"

#include <gtest/gtest.h>

#include "vc_test_support.h"

namespace norvalith::vcverifier {
namespace {

using testing_support::Build;
using testing_support::CredentialParts;
using testing_support::Disclosure;
using testing_support::StandardCredential;

constexpr const char* kDID = "did:lxid:0123456789abcdef0123456789abcdef";

// Decodes one Base64url part of a JWS and parses it as JSON.
nlohmann::json DecodePart(const std::string& b64) { return nlohmann::json::parse(Base64URLDecode(b64).value()); }

class VPTest : public testing::Test {
 protected:
  VPTest() {
    issuer_ = crypto::GenerateKeyPair().value();
    holder_ = crypto::GenerateKeyPair().value();
    stranger_ = crypto::GenerateKeyPair().value();
    holder_hex_ = crypto::PubkeyToHex(holder_.pub);
    issuer_hex_ = crypto::PubkeyToHex(issuer_.pub);
    credential_ = Build(StandardCredential(kDID, holder_hex_), issuer_.priv);
  }

  std::string Present(const std::string& credential, const crypto::PrivateKey& signer,
                      std::vector<std::string> claims = {"linkedPerson"}, std::int64_t exp = 2000) {
    // The issued-at time is fixed at 1000, so the default exp of 2000 gives a window that Check's
    // default time of 1500 falls inside.
    VpPresentRequest r{credential, claims, "nonce-1", "ra-devu", 1000, exp, holder_hex_, std::string(64, 'k')};
    // The callback ignores its first argument and signs the given input with signer, which may be
    // a key other than the holder's.
    return PresentVP(&r, [&](std::string_view, std::string_view input) { return crypto::SM2Sign(signer, input); })
        .value()
        .VpSdJwt;
  }

  VpVerifyResult Check(const std::string& vp, std::int64_t now = 1500, std::string holder = "",
                       std::string issuer = "") {
    // An empty holder or issuer argument falls back to the fixture's key, so each case overrides
    // only the key it tests.
    VpVerifyRequest r{vp, holder.empty() ? holder_hex_ : holder, "nonce-1", "ra-devu", now,
                      issuer.empty() ? issuer_hex_ : issuer};
    return Client().Verify(&r);
  }

  // A VP whose payload was edited and then signed again by the holder.
  std::string Resigned(const std::string& vp, const std::function<void(nlohmann::json&, nlohmann::json&)>& edit) {
    auto tilde = vp.find('~');
    // Only the JWS before the first tilde is split and edited; the tail from the tilde on is
    // appended unchanged after re-signing.
    auto parts = vc::SplitAll(vp.substr(0, tilde), '.');
    auto header = DecodePart(parts[0]);
    auto payload = DecodePart(parts[1]);
    edit(header, payload);
    const std::string input = Base64URLEncode(header.dump()) + "." + Base64URLEncode(payload.dump());
    return input + "." + Base64URLEncode(crypto::SM2Sign(holder_.priv, input).value()) + vp.substr(tilde);
  }

  crypto::KeyPair issuer_, holder_, stranger_;
  std::string holder_hex_, issuer_hex_, credential_;
};

TEST_F(VPTest, BuildsTheDocumentedShape) {
  // A duplicate and an unknown claim name are requested as well; only issuer and linkedPerson
  // travel, once each.
  const std::string vp = Present(credential_, holder_.priv, {"issuer", "linkedPerson", "linkedPerson", "nope"});
  // A presentation has exactly one tilde: the credential and its chosen disclosures travel inside
  // a single disclosure named id.
  EXPECT_EQ(std::count(vp.begin(), vp.end(), '~'), 1);
  auto parts = vc::SplitAll(vp.substr(0, vp.find('~')), '.');
  // Header members appear in name order with no spaces, so the decoded bytes can be compared
  // exactly.
  EXPECT_EQ(Base64URLDecode(parts[0]).value(), R"({"alg":"SM2","kid":")" + holder_hex_ + R"(","typ":"vp+sd-jwt"})");
  auto payload = DecodePart(parts[1]);
  EXPECT_EQ(payload["_sd_alg"], "SM3");
  EXPECT_EQ(payload["type"], "VerifiablePresentation");
  EXPECT_EQ(payload["holder"], holder_hex_);
  EXPECT_EQ(payload["iat"], 1000);
  EXPECT_EQ(payload["exp"], 2000);
  EXPECT_EQ(payload["verifiableCredential"][0]["type"], nlohmann::json::array({"EnvelopedVerifiableCredential"}));
  // Members are written in byte order of their names.
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(Base64URLDecode(parts[1]).value());
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto disclosure = nlohmann::json::parse(Base64URLDecode(vp.substr(vp.find('~') + 1)).value());
  ASSERT_EQ(disclosure.size(), 3u);
  EXPECT_EQ(disclosure[0].get<std::string>().size(), 22u);
  EXPECT_EQ(disclosure[1], "id");
  const std::string value = disclosure[2];
  // After kEnvelopePrefix comes the credential JWS and then the chosen disclosures, joined by
  // tildes.
  auto carried = vc::SplitAll(value.substr(kEnvelopePrefix.size()), '~');
  EXPECT_EQ(carried.size(), 3u);  // JWS + issuer + linkedPerson, in credential order

  // When no requested claim matches, the enveloped credential is the bare JWS with no tilde.
  const std::string bare = Present(credential_, holder_.priv, {"nothing-matches"}, 2000);
  auto bare_disclosure = nlohmann::json::parse(Base64URLDecode(bare.substr(bare.find('~') + 1)).value());
  EXPECT_EQ(bare_disclosure[2].get<std::string>().find('~'), std::string::npos);
  // Two presentations from the same request differ, so output must never be compared as fixed
  // text.
  EXPECT_NE(Present(credential_, holder_.priv), Present(credential_, holder_.priv));
}

TEST_F(VPTest, PresentValidatesItsRequest) {
  // The stub signer returns fixed text, so only request checks and the signer's error path are
  // reached.
  const auto sign = [](std::string_view, std::string_view) -> Result<std::string> { return std::string("sig"); };
  struct Case {
    VpPresentRequest r;
    std::string error;
  };
  const std::string key(64, 'z');  // only the length is checked
  // Each case leaves exactly one of vcSdJwt, nonce, holderKid or the key length wrong; the key
  // must be exactly 64 characters, so 63 and 65 both fail.
  const Case cases[] = {
      {{"", {}, "n", "", 0, 0, "kid", key}, "vcSdJwt is required"},
      {{"vc", {}, "", "", 0, 0, "kid", key}, "nonce is required"},
      {{"vc", {}, "n", "", 0, 0, "", key}, "holderKid is required"},
      {{"vc", {}, "n", "", 0, 0, "kid", std::string(63, 'a')}, "holderPrivateKey must be 64 hex chars"},
      {{"vc", {}, "n", "", 0, 0, "kid", std::string(65, 'a')}, "holderPrivateKey must be 64 hex chars"},
  };
  for (const auto& c : cases) EXPECT_EQ(PresentVP(&c.r, sign).error().message(), c.error);
  EXPECT_EQ(PresentVP(nullptr, sign).error().message(), "request is nil");
  // An empty audience, zero times and credential text a.b.c still produce a presentation.
  VpPresentRequest ok{"a.b.c", {}, "n", "", 0, 0, "kid", key};
  EXPECT_TRUE(PresentVP(&ok, sign).has_value());
  auto failing = [](std::string_view, std::string_view) -> Result<std::string> { return Fail("no key"); };
  // A signer error comes back prefixed with sm2 sign vp.
  EXPECT_EQ(PresentVP(&ok, failing).error().message(), "sm2 sign vp: no key");
}

TEST_F(VPTest, VerifyRefusesWithTheFirstFailingReason) {
  const std::string vp = Present(credential_, holder_.priv);
  const std::string jws = vp.substr(0, vp.find('~'));
  const std::string disclosure = vp.substr(vp.find('~') + 1);
  // Builds a standard credential with one edit, signs it with the trusted issuer key and presents
  // it disclosing linkedPerson and issuer, which travel in credential order.
  auto tampered_vc = [&](const std::function<void(CredentialParts&)>& edit) {
    auto p = StandardCredential(kDID, holder_hex_);
    edit(p);
    return Present(Build(p, issuer_.priv), holder_.priv, {"linkedPerson", "issuer"});
  };
  struct Case {
    std::string name;
    std::string vp;
    std::string reason;
    std::int64_t now = 1500;
    std::string holder;
  };
  const std::string other_disclosure = Present(credential_, holder_.priv).substr(vp.find('~') + 1);
  // Each case breaks one check. alg and typ are matched case-sensitively, as is _sd_alg; exp must
  // be a number, equal to now still passes, and a fractional exp is truncated, so 2000.9 is
  // expired at 2001. A holder key of correct length and prefix but with non-hex digits passes the
  // request check and fails at signature verification. Extra tilde components after the disclosure
  // are ignored.
  const Case cases[] = {
      {"verified", vp, ""},
      {"bare JWS", jws, "VP format invalid"},
      {"extra components ignored", vp + "~junk~more", ""},
      {"two-part JWS", "a.b~" + disclosure, "VP JWT format invalid"},
      {"lower-case alg", Resigned(vp, [](auto& h, auto&) { h["alg"] = "sm2"; }), "VP JWT alg must be SM2"},
      {"wrong typ", Resigned(vp, [](auto& h, auto&) { h["typ"] = "vc+sd-jwt"; }), "VP JWT typ must be vp+sd-jwt"},
      {"signed by a stranger", Present(credential_, stranger_.priv), "VP JWT signature verification failed"},
      {"non-hex holder key", vp, "VP JWT signature verification failed", 1500, "04" + std::string(127, 'g') + "0"},
      {"sd_alg lower case", Resigned(vp, [](auto&, auto& p) { p["_sd_alg"] = "sm3"; }), "VP _sd_alg must be SM3"},
      {"nonce", Resigned(vp, [](auto&, auto& p) { p["nonce"] = "other"; }), "VP nonce mismatch"},
      {"nonce absent", Resigned(vp, [](auto&, auto& p) { p.erase("nonce"); }), "VP nonce mismatch"},
      {"aud", Resigned(vp, [](auto&, auto& p) { p["aud"] = "someone"; }), "VP aud mismatch"},
      {"exp as text", Resigned(vp, [](auto&, auto& p) { p["exp"] = "2000"; }), "VP missing exp"},
      {"at exp", vp, "", 2000},
      {"one second past", vp, "VP expired", 2001},
      {"fractional exp truncates", Resigned(vp, [](auto&, auto& p) { p["exp"] = 2000.9; }), "VP expired", 2001},
      {"type as array", Resigned(vp, [](auto&, auto& p) { p["type"] = {"VerifiablePresentation"}; }),
       "VP payload type must be VerifiablePresentation"},
      {"swapped disclosure", jws + "~" + other_disclosure, "presentation VC is empty"},
      {"credential disclosure altered",
       tampered_vc([](CredentialParts& p) { p.disclosures[3] = Disclosure({"s4", "linkedPerson", "did:other"}); }),
       "VC disclosure 2 digest not found in payload _sd"},  // issuer is 1, linkedPerson 2
      {"credential sd_alg lower case", tampered_vc([](CredentialParts& p) { p.payload["_sd_alg"] = "sm3"; }),
       "VC _sd_alg must be SM3"},
      {"credential without typ", tampered_vc([](CredentialParts& p) { p.header.erase("typ"); }),
       "issuer JWT typ must be vc+sd-jwt"},
      {"empty salt", tampered_vc([](CredentialParts& p) {
         p.disclosures[2] = Disclosure({"", "issuer", "x"});
         p.payload["credentialSubject"]["_sd"][2] = vc::DisclosureDigest(p.disclosures[2]);
       }),
       "VC disclosure 1 invalid shape: disclosure salt is empty"},
      {"credential issued to another key",
       Present(Build(StandardCredential(kDID, crypto::PubkeyToHex(stranger_.pub)), issuer_.priv), holder_.priv),
       std::string(kHolderMismatchReason)},
  };
  for (const auto& c : cases) {
    // Only the holder key varies per case; the issuer key stays the fixture's.
    auto got = Check(c.vp, c.now, c.holder);
    EXPECT_EQ(got.Reason, c.reason) << c.name;
    EXPECT_EQ(got.Verified, c.reason.empty()) << c.name;
  }
  // A 128-digit issuer key works like the 130-digit one; an upper-case holder key matches too.
  EXPECT_TRUE(Check(vp, 1500, "", issuer_hex_.substr(2)).Verified);
  std::string upper = holder_hex_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  upper[0] = '0';
  EXPECT_TRUE(Check(vp, 1500, upper).Verified);
}

TEST_F(VPTest, VerifyValidatesItsRequest) {
  struct Case {
    VpVerifyRequest r;
    std::string reason;
  };
  // Fields are the VP text, holder key, nonce, audience, time and issuer key. The holder key must
  // be 130 hex characters starting with 04, so the 128-digit form that the issuer key accepts is
  // refused here.
  const Case cases[] = {
      {{"", holder_hex_, "", "", 0, "k"}, "vpSdJwt is required"},
      {{"vp", "", "", "", 0, "k"}, "holderPublicKey is required"},
      {{"vp", holder_hex_.substr(2), "", "", 0, "k"}, "holderPublicKey must be 130 hex chars with 04 prefix"},
      {{"vp", "05" + holder_hex_.substr(2), "", "", 0, "k"}, "holderPublicKey must be 130 hex chars with 04 prefix"},
      {{"vp", holder_hex_, "", "", 0, ""}, "issuerPublicKey is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(Client().Verify(&c.r).Reason, c.reason);
  // A null request yields a reason rather than a crash.
  EXPECT_EQ(Client().Verify(nullptr).Reason, "request is nil");
}

TEST_F(VPTest, CredentialCheckReturnsClaimsOnlyWhenVerified) {
  // The payload is filled only when the credential verifies, so callers read claims only after
  // checking Verified.
  auto ok = verifyVcWithClaims(credential_ + "~", issuer_hex_, sm2Verify);  // a trailing "~" is harmless here
  EXPECT_TRUE(ok.result.Verified) << ok.result.Reason;
  ASSERT_TRUE(ok.payload.has_value());
  EXPECT_EQ((*ok.payload)["issuer"], kDID);
  // A wrong issuer key gives the signature reason and leaves the payload empty.
  auto bad = verifyVcWithClaims(credential_, crypto::PubkeyToHex(stranger_.pub), sm2Verify);
  EXPECT_EQ(bad.result.Reason, "issuer JWT signature verification failed");
  EXPECT_FALSE(bad.payload.has_value());
}

}  // namespace
}  // namespace norvalith::vcverifier
