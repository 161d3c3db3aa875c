// The linked-state gate against a real HTTP relay: cache, retries, and which
// failures let a tool through.
#include <gtest/gtest.h>

#include "identity/probe.h"
#include "test_files.h"
#include "test_http_server.h"
#include "tools/registry.h"
#include "vc_test_support.h"

namespace norvalith::tools {
namespace {

using testing_support::TempDirTest;

// Fixture wiring a registry to a local relay server, a state manager and the temp data directory,
// then saving a private key and an issuer-signed credential for agent-1 so the gate has something
// to check; the serialized private key doubles as the credential's key material.
class GateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    relay_ = std::make_unique<relay::Client>(server_.BaseURL(), std::chrono::seconds(5));
    reg_.StateMgr = &states_;
    reg_.DataDir = dir_.string();
    reg_.AgentID = "agent-1";
    reg_.RelayCli = relay_.get();
    auto issuer = crypto::GenerateKeyPair().value();
    reg_.IssuerPubKeys.emplace("did:lxid:issuer", issuer.pub);
    auto agent = crypto::GenerateKeyPair().value();
    store_ = std::make_unique<storage::AgentStore>(reg_.prepareStore().second);
    const std::string key = crypto::SerializePrivateKey(agent.priv);
    ASSERT_TRUE(store_->SavePrivateKey(key).has_value());
    const auto credential = testing_support::Build(
        testing_support::StandardCredential("did:lxid:issuer", crypto::PubkeyToHex(agent.pub)), issuer.priv);
    ASSERT_TRUE(store_->SaveEncryptedVC(credential, key).has_value());
    // Forcing the linked state lets the tests reach the relay status check.
    states_.ForceState("agent-1", identity::kLinked);
  }

  testing_support::TestHTTPServer server_;
  std::unique_ptr<relay::Client> relay_;
  identity::StateManager states_;
  ToolRegistry reg_;
  std::unique_ptr<storage::AgentStore> store_;
};

// Two different tools within the cache's lifetime make one relay request, so the cached status is
// not kept per tool.
TEST_F(GateTest, ALiveCacheEntrySparesTheRelayCall) {
  server_.Answer(200, R"({"code":0,"message":"success","data":{"status":0}})");
  ASSERT_TRUE(reg_.requireLinked("agent-1", *store_, "vc_info").has_value());
  ASSERT_TRUE(reg_.requireLinked("agent-1", *store_, "vc_raw").has_value());
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.last().path, "/api/relay/vc/status/urn:uuid:vc-1");
}

// A 503 is retried up to three calls in all and then lets the tool through; a 404, an error code
// in the body, or unparsable text gives one call and a refusal. None of them changes the agent's
// state.
TEST_F(GateTest, OnlyAnUnreachableRelayLetsTheToolThrough) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    size_t calls;
    bool passes;
  } cases[] = {
      {"server error", 503, "busy", 3, true},
      {"not found", 404, "", 1, false},
      {"business error", 200, R"({"code":40401,"message":"vc not found","data":null})", 1, false},
      {"garbage", 200, "<html>", 1, false},
  };
  // Keeps the running request count so each case checks only its own calls.
  size_t before = 0;
  for (const auto& c : cases) {
    server_.Answer(c.status, c.body);
    auto st = reg_.requireLinked("agent-1", *store_, "vc_info");
    EXPECT_EQ(st.has_value(), c.passes) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message().rfind("cannot verify vc status: ", 0), 0u) << st.error().message();
    }
    EXPECT_EQ(server_.seen().size() - before, c.calls) << c.name;
    before = server_.seen().size();
  }
  EXPECT_EQ(states_.CurrentState("agent-1"), identity::kLinked);
}

// An agent with no record reads as unlinked, and checking it creates no record.
TEST_F(GateTest, StateGateNamesTheCurrentState) {
  auto st = reg_.checkState("never-seen", {identity::kLinked});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "state conflict: current state is unlinked, tool not available");
  EXPECT_FALSE(states_.HasRecord("never-seen"));
  EXPECT_TRUE(reg_.checkState("agent-1", {identity::kPending, identity::kLinked}).has_value());
}

// The nonce comes from the second dot-separated part, read as base64url JSON, with or without a
// signature and ~ parts after it; a single part or a non-string nonce gives empty. The issuer
// lookup returns the configured key in hex for a known DID and empty otherwise.
TEST(MartProof, NonceAndIssuerKeyReaders) {
  const std::string payload = Base64URLEncode(R"({"nonce":"n-1"})");
  EXPECT_EQ(ToolRegistry::extractVPNonce("h." + payload + ".s~d~"), "n-1");
  EXPECT_EQ(ToolRegistry::extractVPNonce("h." + payload), "n-1");
  EXPECT_EQ(ToolRegistry::extractVPNonce("only-one-part"), "");
  EXPECT_EQ(ToolRegistry::extractVPNonce("h." + Base64URLEncode(R"({"nonce":7})") + ".s"), "");

  ToolRegistry reg;
  auto issuer = crypto::GenerateKeyPair().value();
  reg.IssuerPubKeys.emplace("did:lxid:issuer", issuer.pub);
  const auto cred = [](const char* issuer_did) {
    return "h." + Base64URLEncode(nlohmann::json{{"issuer", issuer_did}}.dump()) + ".s~x~";
  };
  EXPECT_EQ(reg.resolveIssuerKey(cred("did:lxid:issuer")), crypto::PubkeyToHex(issuer.pub));
  EXPECT_EQ(reg.resolveIssuerKey(cred("did:lxid:other")), "");
  EXPECT_EQ(reg.resolveIssuerKey(cred("")), "");
}

}  // namespace
}  // namespace norvalith::tools
