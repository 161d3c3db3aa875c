/*
 * Checks that VPService signs a verifiable presentation for a linked agent and refuses bad calls
 * in a fixed order. The fixture stores only the credential, sealed with the agent key, and forces
 * the linked state; GenerateVP is then given the agent private key directly. The presentation is
 * verified through the separate vcverifier client.
 */
#include "identity/vp_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vc_test_support.h"
#include "vcverifier/vcverifier.h"

namespace norvalith::identity {
namespace {

constexpr const char* kDID = "did:lxid:0123456789abcdef0123456789abcdef";

class VPServiceTest : public testing::Test {
 protected:
  VPServiceTest() : dir_(MakeTempDir()), store_("agent-1", dir_) {
    issuer_ = crypto::GenerateKeyPair().value();
    agent_ = crypto::GenerateKeyPair().value();
    credential_ = testing_support::Build(testing_support::StandardCredential(kDID, crypto::PubkeyToHex(agent_.pub)),
                                         issuer_.priv);
    EXPECT_TRUE(store_.SaveEncryptedVC(credential_, crypto::SerializePrivateKey(agent_.priv)).has_value());
    state_.ForceState("agent-1", kLinked);
  }
  ~VPServiceTest() override { std::filesystem::remove_all(dir_); }

  static std::string MakeTempDir() {
    char tmpl[] = "/tmp/vpsvc-XXXXXX";
    return mkdtemp(tmpl);
  }

  Result<VPResult> Generate(std::string aud, std::int64_t expires_in, std::vector<std::string> claims = {}) {
    return VPService(&state_).GenerateVP("agent-1", aud, expires_in, claims, agent_.priv, store_);
  }

  std::string dir_;
  storage::AgentStore store_;
  StateManager state_;
  crypto::KeyPair issuer_, agent_;
  std::string credential_;
};

TEST_F(VPServiceTest, SignsAPresentationThatVerifies) {
  // expires_in 0 selects the default lifetime, 300 s between iat and exp.
  auto vp = Generate("ra-devu", 0, {"linkedPerson"});
  ASSERT_TRUE(vp.has_value()) << vp.error().message();
  auto payload = vc::DecodeJWTPayload(vp->VpSdJwt).value();
  EXPECT_EQ(payload["exp"].get<std::int64_t>() - payload["iat"].get<std::int64_t>(), 300);
  // ExpiresAt is exp rewritten as RFC 3339 UTC.
  EXPECT_EQ(vp->ExpiresAt, FormatRFC3339UTC(payload["exp"]));
  EXPECT_EQ(payload["nonce"].get<std::string>().size(), 43u);
  // The verifier is given the agent key, the presentation's own nonce, the same audience and the
  // issuer key.
  vcverifier::VpVerifyRequest req{vp->VpSdJwt, crypto::PubkeyToHex(agent_.pub), payload["nonce"], "ra-devu", 0,
                                  crypto::PubkeyToHex(issuer_.pub)};
  auto verdict = vcverifier::Client().Verify(&req);
  EXPECT_TRUE(verdict.Verified) << verdict.Reason;

  auto sixty = Generate("x", 60);
  auto p60 = vc::DecodeJWTPayload(sixty->VpSdJwt).value();
  EXPECT_EQ(p60["exp"].get<std::int64_t>() - p60["iat"].get<std::int64_t>(), 60);
}

TEST_F(VPServiceTest, RefusalsInOrder) {
  // The order shown: state is checked first, since the pending call below has a negative
  // expires_in and an empty aud yet reports the state. The credential is read before aud is
  // checked.
  EXPECT_EQ(Generate("a", -1).error().message(), "expires_in must not be negative");
  EXPECT_EQ(Generate("", 0).error().message(), "aud is required");
  ASSERT_TRUE(store_.DeleteEncryptedVC().has_value());
  EXPECT_EQ(Generate("", 0).error().message().rfind("load vc: ", 0), 0u);  // the credential is read first
  state_.ForceState("agent-1", kPending);
  EXPECT_EQ(Generate("", -1).error().message(), "state conflict: current state is pending, VP requires linked");
  EXPECT_EQ(FormatRFC3339UTC(1748765100), "2025-06-01T08:05:00Z");
}

}  // namespace
}  // namespace norvalith::identity
