/*
 * Checks the status report StatusService builds for one agent, compared as encoded JSON. Linked
 * reports fields read from the stored credential and leaves out any it cannot read. Pending
 * reports the key fingerprint and the seconds left before expiry, revoked reports only the key,
 * and an agent with no record reports unlinked. The fixture registers the agent key in the
 * StateManager, and Link saves the key and sealed credential before forcing the linked state.
 */
#include "identity/status.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "vc_test_support.h"

namespace norvalith::identity {
namespace {

using testing_support::Build;
using testing_support::Disclosure;
using testing_support::StandardCredential;

class StatusTest : public testing::Test {
 protected:
  // store_ is built from dir_, which works because dir_ is declared before store_; reordering the
  // fields would hand the store an unset path.
  StatusTest() : dir_(MakeTempDir()), store_("agent-1", dir_) {
    issuer_ = crypto::GenerateKeyPair().value();
    agent_ = crypto::GenerateKeyPair().value();
    pub_ = crypto::PubkeyToHex(agent_.pub);
    state_.SetAgentInfo("agent-1", pub_);
  }
  ~StatusTest() override { std::filesystem::remove_all(dir_); }
  static std::string MakeTempDir() {
    char tmpl[] = "/tmp/status-XXXXXX";
    return mkdtemp(tmpl);
  }
  // Both the key file and the credential sealed with it are saved; the key-missing case below
  // shows that status needs the stored key to read the credential.
  void Link(const std::function<void(testing_support::CredentialParts&)>& edit = {}) {
    auto parts = StandardCredential("did:lxid:issuer", pub_);
    if (edit) edit(parts);
    const std::string key = crypto::SerializePrivateKey(agent_.priv);
    ASSERT_TRUE(store_.SavePrivateKey(key).has_value());
    ASSERT_TRUE(store_.SaveEncryptedVC(Build(parts, issuer_.priv), key).has_value());
    state_.ForceState("agent-1", kLinked);
  }
  // A new service over the shared state_ on each call, so every read sees the latest files.
  std::string StatusJSON() { return json::Encode(StatusService(&state_).Status("agent-1", store_).ToJSON()); }

  std::string dir_;
  storage::AgentStore store_;
  StateManager state_;
  crypto::KeyPair issuer_, agent_;
  std::string pub_;
};

TEST_F(StatusTest, LinkedShowsTheCredential) {
  Link();
  // The key order is fixed: status, agent name and domain, the key, then the credential fields.
  EXPECT_EQ(StatusJSON(), R"({"status":"linked","agent_name":"bot","agent_domain":"https://bot","agent_pubkey":")" + pub_ +
                              R"(","vc_id":"urn:uuid:vc-1","linked_person":"did:lxid:person","issuer":"did:lxid:issuer",)"
                              R"("issuer_name":"澜序数字凭证公共服务平台","vc_expiry":"2030-01-01T00:00:00Z"})");
  // The name and domain come from the same stored credential.
  EXPECT_EQ(ExtractAgentIdentity(store_), std::make_pair(std::string("bot"), std::string("https://bot")));
}

TEST_F(StatusTest, LinkedLeavesOutWhatCannotBeRead) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want_suffix;  // the JSON after "agent_pubkey"
  };
  // Rows run one after another on the same store, and each arrange call links afresh, overwriting
  // what the previous row left.
  const Case cases[] = {
      {"key missing", [&] { Link(); std::filesystem::remove(store_.privateKeyPath()); }, "\"}"},
      {"credential sealed for another key", [&] {
         Link();
         // Overwrites the credential with one sealed under a different key, so the stored agent
         // key cannot open it.
         ASSERT_TRUE(store_.SaveEncryptedVC("x.y.z", std::string(32, '\x01')).has_value());
       }, "\"}"},
      {"empty issuer, non-text linked person", [&] {
         // An empty issuer is dropped. Replacing every disclosure with one whose linkedPerson is
         // the number 7 also drops the agent name and domain, while vc_id and the expiry remain.
         Link([](auto& p) {
           p.payload["issuer"] = "";
           auto d = Disclosure({"s", "linkedPerson", 7});
           p.disclosures = {d};
           p.payload["credentialSubject"]["_sd"] = {vc::DisclosureDigest(d)};
         });
       }, R"(","vc_id":"urn:uuid:vc-1","vc_expiry":"2030-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const std::string got = StatusJSON();
    const std::string head = R"({"status":"linked",)";
    // The report must start with status linked and end either right after the key or with the
    // fields the row expects.
    EXPECT_EQ(got.rfind(head, 0), 0u) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with(pub_ + c.want_suffix)) << c.name << ": " << got;
  }
}

TEST_F(StatusTest, PendingShowsFingerprintAndTimeLeft) {
  state_.ForceState("agent-1", kPending);
  const std::int64_t now = std::time(nullptr);
  ASSERT_TRUE(store_.SavePendingRequest({"n", "agent-1", pub_, now + 120}).has_value());
  auto r = StatusService(&state_).Status("agent-1", store_);
  EXPECT_EQ(r.Fingerprint, crypto::PubkeyFingerprint(pub_));
  // Allows 20 s of slack for a slow run; the request was written to expire in 120 s.
  EXPECT_GT(r.ExpiresIn, 100);
  EXPECT_LE(r.ExpiresIn, 120);

  ASSERT_TRUE(store_.SavePendingRequest({"n", "agent-1", pub_, now - 5}).has_value());
  // Once past its expiry, the request yields no expires_in member at all.
  EXPECT_FALSE(StatusService(&state_).Status("agent-1", store_).ToJSON().contains("expires_in"));

  state_.ForceState("agent-1", kRevoked);
  EXPECT_EQ(StatusJSON(), R"({"status":"revoked","agent_pubkey":")" + pub_ + "\"}");
  // With no record for the agent, only the status is reported.
  EXPECT_EQ(json::Encode(StatusService(&state_).Status("never-seen", store_).ToJSON()), R"({"status":"unlinked"})");
}

}  // namespace
}  // namespace norvalith::identity
