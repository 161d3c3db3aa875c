// The disk probe's decisions, credential acceptance's checks in order, the QR
// URL encoding, and the pollers' registration rules.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>

#include "common/encoding.h"
#include "identity/claim.h"
#include "identity/link.h"
#include "identity/probe.h"
#include "identity/tasks.h"
#include "test_files.h"
#include "test_http_server.h"
#include "vc_test_support.h"

namespace norvalith::identity {
namespace {

using testing_support::Build;
using testing_support::CredentialParts;
using testing_support::ReadBytes;
using testing_support::StandardCredential;
using testing_support::TempDirTest;
using testing_support::WriteBytes;

// The DID both signs the test credentials and keys the trusted-issuer map, so a credential passes
// the issuer check only when it is signed with issuer_'s private key.
constexpr char kIssuerDID[] = "did:lxid:issuer";

// Fixture with a fresh agent store in a temporary directory, an issuer key pair, an agent key pair
// and a one-entry trust map; the helpers write each kind of file that the probe and acceptance
// code read.
class LifecycleTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first because it creates dir_, which the store is rooted in.
    TempDirTest::SetUp();
    store_ = std::make_unique<storage::AgentStore>("agent-1", dir_.string());
    ASSERT_TRUE(store_->EnsureDir().has_value());
    // New keys are made each run, so no test depends on fixed key bytes; pub_ is the agent key in
    // hex, the form credentials use to name their subject.
    issuer_ = crypto::GenerateKeyPair().value();
    agent_ = crypto::GenerateKeyPair().value();
    pub_ = crypto::PubkeyToHex(agent_.pub);
    // Maps the issuer DID to its public key; the probe and acceptance look signers up here.
    issuers_.emplace(kIssuerDID, issuer_.pub);
  }

  // Builds the standard credential for the agent and lets a test change its parts before signing
  // with the issuer key, so edited credentials still carry a valid signature.
  std::string Credential(const std::function<void(CredentialParts&)>& edit = {}) {
    auto parts = StandardCredential(kIssuerDID, pub_);
    if (edit) edit(parts);
    return Build(parts, issuer_.priv);
  }
  // An ASSERT inside a void helper ends only the helper, not the calling test.
  void SaveKey() { ASSERT_TRUE(store_->SavePrivateKey(crypto::SerializePrivateKey(agent_.priv)).has_value()); }
  // Seals the credential with the agent's serialized private key, the same key acceptance uses to
  // open it.
  void SaveVC(const std::string& credential) {
    ASSERT_TRUE(store_->SaveEncryptedVC(credential, crypto::SerializePrivateKey(agent_.priv)).has_value());
  }
  // Writes a pending request with nonce-1 for agent-1 and the agent key; expires_at is in Unix
  // seconds.
  void SavePending(std::int64_t expires_at) {
    ASSERT_TRUE(store_->SavePendingRequest({"nonce-1", "agent-1", pub_, expires_at}).has_value());
  }
  // What the relay hands over: the credential encrypted to `to`, in hex.
  static std::string Encrypted(const std::string& credential, const crypto::PublicKey& to) {
    return HexEncode(crypto::SM2Encrypt(to, credential).value());
  }

  std::unique_ptr<storage::AgentStore> store_;
  crypto::KeyPair issuer_, agent_;
  std::string pub_;
  vc::IssuerKeyMap issuers_;
};

// ---------------------------------------------------------------- disk probe

enum class Key { kGood, kDamaged, kAbsent };
// How each file is prepared before a probe; kUntrusted means the credential is properly sealed but
// signed by a key that is not in the trust map.
enum class VC { kGood, kUntrusted, kAbsent };
enum class Pending { kValid, kExpired, kDamaged, kAbsent };

// One row of the probe table: the files and the revoked marker going in, then the expected state
// and whether the credential and pending request survive the probe.
struct ProbeCase {
  const char* name;
  Key key;
  VC vc;
  Pending pending;
  bool revoked_marker;
  State want;
  bool vc_left, pending_left;
};

class ProbeTable : public LifecycleTest, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTable, AnswersTheStateAndDeletesWhatDoesNotFit) {
  const ProbeCase& c = GetParam();
  // Taken once, so the valid and expired requests sit 600 s after and 10 s before this moment.
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  if (c.key == Key::kGood) SaveKey();
  if (c.vc != VC::kAbsent) {
    // Sealed with the agent's key either way, so only the issuer check can fail.
    std::string credential = Credential();
    if (c.vc == VC::kUntrusted) {
      auto other = crypto::GenerateKeyPair().value();
      // Same issuer DID, different signing key: the trust map holds a key for that DID, but it
      // does not match this signature.
      credential = Build(StandardCredential(kIssuerDID, pub_), other.priv);
    }
    SaveVC(credential);
  }
  // SaveKey was skipped for this row, so these bytes are all that the key file holds.
  if (c.key == Key::kDamaged) WriteBytes(store_->privateKeyPath(), "not a sealed key");
  if (c.pending == Pending::kValid) SavePending(now + 600);
  if (c.pending == Pending::kExpired) SavePending(now - 10);
  // A lone "{" is cut-off JSON, so the request file exists but cannot be parsed.
  if (c.pending == Pending::kDamaged) WriteBytes(std::filesystem::path(store_->BasePath()) / "pending-request.json", "{");
  if (c.revoked_marker) {
    ASSERT_TRUE(store_->WriteMarker(storage::kRevokedMarker, "1").has_value());
  }
  // Recorded before probing, so the check below holds for every row, including rows with no key or
  // a damaged one.
  const bool key_before = store_->PrivateKeyExists();

  ProbeOutcome out = ProbeDiskState(*store_, issuers_);

  EXPECT_EQ(out.state, c.want);
  EXPECT_EQ(store_->VCExists(), c.vc_left);
  EXPECT_EQ(store_->PendingRequestExists(), c.pending_left);
  EXPECT_EQ(store_->PrivateKeyExists(), key_before) << "the probe never deletes the key";
  // Each state carries its own detail: linked gives the key and person from the credential;
  // pending gives the nonce, the expiry flag, a success callback and the loaded private key;
  // revoked gives a result with no callback; unlinked gives nothing.
  if (c.want == kLinked) {
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->AgentPubkey, pub_);
    EXPECT_EQ(out.result->VCAgentClaims.LinkedPerson, "did:lxid:person");
  } else if (c.want == kPending) {
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->AgentPubkey, pub_);
    EXPECT_EQ(out.result->Nonce, "nonce-1");
    EXPECT_EQ(out.result->Expired, c.pending == Pending::kExpired);
    EXPECT_TRUE(out.result->OnSuccess);
    EXPECT_TRUE(out.result->AgentPrivKey);
  } else if (c.want == kRevoked) {
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.result->OnSuccess);
  } else {
    EXPECT_FALSE(out.result);
  }
}

// Reading the rows: a credential on disk settles the outcome first, giving linked or being
// removed, even when a marker is set (VCWithoutKey). Next, a readable pending request with a good
// key gives pending, even when it has expired or a marker is present. Otherwise the marker gives
// revoked, and everything else gives unlinked. Any credential or request that does not lead to the
// resulting state is deleted; the key never is.
INSTANTIATE_TEST_SUITE_P(
    Probe, ProbeTable,
    testing::Values(
        ProbeCase{"Linked", Key::kGood, VC::kGood, Pending::kAbsent, false, kLinked, true, false},
        ProbeCase{"LinkedDropsStalePending", Key::kGood, VC::kGood, Pending::kValid, true, kLinked, true, false},
        ProbeCase{"UntrustedIssuer", Key::kGood, VC::kUntrusted, Pending::kValid, false, kUnlinked, false, false},
        ProbeCase{"DamagedKeyWithVC", Key::kDamaged, VC::kGood, Pending::kValid, false, kUnlinked, false, false},
        ProbeCase{"VCWithoutKey", Key::kAbsent, VC::kGood, Pending::kAbsent, true, kUnlinked, false, false},
        ProbeCase{"Pending", Key::kGood, VC::kAbsent, Pending::kValid, false, kPending, false, true},
        ProbeCase{"PendingExpired", Key::kGood, VC::kAbsent, Pending::kExpired, false, kPending, false, true},
        ProbeCase{"PendingBeatsRevokedMarker", Key::kGood, VC::kAbsent, Pending::kValid, true, kPending, false, true},
        ProbeCase{"PendingWithoutKey", Key::kAbsent, VC::kAbsent, Pending::kValid, false, kUnlinked, false, false},
        ProbeCase{"PendingDamagedKey", Key::kDamaged, VC::kAbsent, Pending::kValid, false, kUnlinked, false, false},
        ProbeCase{"DamagedPendingRevoked", Key::kGood, VC::kAbsent, Pending::kDamaged, true, kRevoked, false, false},
        ProbeCase{"DamagedPending", Key::kGood, VC::kAbsent, Pending::kDamaged, false, kUnlinked, false, false},
        ProbeCase{"RevokedMarker", Key::kAbsent, VC::kAbsent, Pending::kAbsent, true, kRevoked, false, false},
        ProbeCase{"OnlyAKey", Key::kGood, VC::kAbsent, Pending::kAbsent, false, kUnlinked, false, false},
        ProbeCase{"Empty", Key::kAbsent, VC::kAbsent, Pending::kAbsent, false, kUnlinked, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first LoadFromDisk call for an agent probes the disk and records the state and key in the
// StateManager; later calls find the record and return an empty optional without reading any
// files.
TEST_F(LifecycleTest, LoadFromDiskProbesOncePerAgent) {
  SaveKey();
  SavePending(static_cast<std::int64_t>(std::time(nullptr)) + 600);
  StateManager states;
  auto first = LoadFromDisk(states, "agent-1", *store_, issuers_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(states.CurrentState("agent-1"), kPending);
  EXPECT_EQ(states.GetAgentInfo("agent-1"), pub_);

  // Known agents are not probed again: a damaged file now goes unnoticed.
  WriteBytes(std::filesystem::path(store_->BasePath()) / "pending-request.json", "{");
  auto second = LoadFromDisk(states, "agent-1", *store_, issuers_);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  // The damaged file is left exactly as written, showing that the second call neither read it nor
  // cleaned it up.
  EXPECT_EQ(ReadBytes(std::filesystem::path(store_->BasePath()) / "pending-request.json"), "{");
}

// ---------------------------------------------------------------- acceptance

TEST_F(LifecycleTest, AcceptanceChecksInOrderAndStoresOnlyAGoodCredential) {
  SaveKey();
  // A second key pair plays two roles: the wrong recipient for encryption and the wrong signer.
  auto other = crypto::GenerateKeyPair().value();
  // Returns a credential with one payload member replaced, still signed by the issuer.
  const auto edit_payload = [this](const char* member, nlohmann::json value) {
    return Credential([=](CredentialParts& p) { p.payload[member] = value; });
  };
  struct Case {
    const char* name;
    std::string encrypted;
    std::string want_prefix;  // empty: accepted
  };
  // Drops the last disclosure together with the digest at index 3 of the subject's _sd list, so
  // the credential stays consistent and signed but carries no linkedPerson disclosure.
  std::string no_person = Credential([](CredentialParts& p) {
    p.disclosures.pop_back();
    p.payload["credentialSubject"]["_sd"].erase(3);
  });
  // Upper-cases the subject id so it no longer equals pub_ as text; the expected message shows the
  // subject comparison does not ignore case.
  std::string upper = Credential([](CredentialParts& p) {
    std::string id = p.payload["credentialSubject"]["id"];
    for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    p.payload["credentialSubject"]["id"] = id;
  });
  // Rows follow check order, and each is built to pass every earlier check and fail only its own:
  // hex decoding, SM2 decryption, issuer signature, subject, validFrom, validUntil, then
  // linkedPerson. The message prefix therefore names the stage that refused it.
  const Case cases[] = {
      {"not hex", "zz", "decode encrypted vc: "},
      {"other key", Encrypted(Credential(), other.pub), "sm2 decrypt: "},
      {"untrusted signer", Encrypted(Build(StandardCredential(kIssuerDID, pub_), other.priv), agent_.pub),
       "vc verification failed: no matching issuer key"},
      {"upper-case subject", Encrypted(upper, agent_.pub), "vc subject mismatch: expected " + pub_ + ", got "},
      {"not yet valid", Encrypted(edit_payload("validFrom", "2999-01-01T00:00:00Z"), agent_.pub),
       "vc not yet valid: validFrom=2999-01-01T00:00:00Z"},
      {"expired", Encrypted(edit_payload("validUntil", "2001-01-01T00:00:00+08:00"), agent_.pub),
       "vc expired: validUntil=2001-01-01T00:00:00+08:00"},
      {"no linked person", Encrypted(no_person, agent_.pub), "vc missing linkedPerson disclosure"},
  };
  for (const auto& c : cases) {
    // A fresh request before each row, so the check below can tell whether this refusal removed
    // it.
    SavePending(static_cast<std::int64_t>(std::time(nullptr)) + 600);
    auto st = VerifyAndStoreVC(c.encrypted, agent_.priv, pub_, issuers_, *store_);
    ASSERT_FALSE(st.has_value()) << c.name;
    // rfind from position 0 can only match at the start, so this tests that the message begins
    // with the prefix.
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_FALSE(store_->VCExists()) << c.name;
    EXPECT_TRUE(store_->PendingRequestExists()) << c.name << ": a refused credential leaves the pending request";
  }

  // A window value that is not RFC 3339 is no reason to refuse.
  const std::string odd = edit_payload("validUntil", "next year");
  // On acceptance the pending request is consumed, and the stored credential, opened with the
  // agent key, is the exact text that was encrypted.
  ASSERT_TRUE(VerifyAndStoreVC(Encrypted(odd, agent_.pub), agent_.priv, pub_, issuers_, *store_).has_value());
  EXPECT_FALSE(store_->PendingRequestExists());
  EXPECT_EQ(store_->LoadEncryptedVC(crypto::SerializePrivateKey(agent_.priv)).value(), odd);
}

TEST(ClaimMessage, IsKeyTextThenTimestamp) {
  // The claim text joins the hex key and the timestamp string with "||", in that order.
  EXPECT_EQ(ClaimMessage("04ab", "1700000000"), "04ab||1700000000");
}

// ---------------------------------------------------------------- QR URL

TEST(QRURL, EncodesSortedCompactJSONAsOneQueryValue) {
  // The fields become one JSON object with sorted keys (agent_pubkey before nonce) and no spaces,
  // and the whole object is percent-encoded as the fields value: { is %7B, " is %22, : is %3A and
  // , is %2C. In the second case ~, _ and . stay as they are, and é becomes its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(buildQRURL("https://x.example/p", {{"nonce", "a-1"}, {"agent_pubkey", "04ff"}}),
            "https://x.example/p?fields=%7B%22agent_pubkey%22%3A%2204ff%22%2C%22nonce%22%3A%22a-1%22%7D");
  // Spaces become %20 and a plus sign is escaped, so no "+" is ever left to mean a space.
  EXPECT_EQ(buildQRURL("b", {{"k", "a b+c~_.é"}}), "b?fields=%7B%22k%22%3A%22a%20b%2Bc~_.%C3%A9%22%7D");
}

TEST(QRURL, RevokeQRCarriesCredentialAndKey) {
  // The colon in vc_id is encoded too, as %3A; the search pins only the query, so the page address
  // before it is not checked.
  auto qr = BuildRevokeQR("04aa", "urn:uuid:1").value();
  EXPECT_NE(qr.QRURL.find("?fields=%7B%22agent_pubkey%22%3A%2204aa%22%2C%22vc_id%22%3A%22urn%3Auuid%3A1%22%7D"),
            std::string::npos);
  EXPECT_EQ(qr.Fingerprint, crypto::PubkeyFingerprint("04aa"));
  // Bytes 1 to 3 of a PNG signature spell PNG; byte 0 is 0x89.
  EXPECT_EQ(qr.QRPNG.substr(1, 3), "PNG");
}

// ---------------------------------------------------------------- pollers

class PollerTest : public LifecycleTest {
 protected:
  // By default the relay answers 20001 "vc not ready", so a started poller keeps polling and never
  // reaches its callback unless a test changes the answer.
  void SetUp() override {
    LifecycleTest::SetUp();
    relay_server_.Answer(200, R"({"code":20001,"message":"vc not ready","data":null})");
    // Each request to the test relay may take up to 5 s.
    relay_ = std::make_unique<relay::Client>(relay_server_.BaseURL(), std::chrono::seconds(5));
  }
  // A fresh poller for agent-1 with the agent key, a request expiring 600 s from now and nonce-1;
  // it shares states_, so it can change the state and unregister itself.
  std::shared_ptr<PendingTask> Poller() {
    return NewPendingTask("agent-1", *store_, relay_.get(), &states_, agent_.priv, pub_,
                          static_cast<std::int64_t>(std::time(nullptr)) + 600, "nonce-1");
  }

  testing_support::TestHTTPServer relay_server_;
  std::unique_ptr<relay::Client> relay_;
  StateManager states_;
};

TEST_F(PollerTest, AStoppedPollerChangesNothingAndNeverUnregistersItsSuccessor) {
  SavePending(static_cast<std::int64_t>(std::time(nullptr)) + 600);
  states_.ForceState("agent-1", kPending);
  // Returns an error if ever called; the relay says not ready, so neither poller should receive a
  // credential.
  const auto never = [](const std::string&) -> Status { return Fail("must not be called"); };

  auto first = Poller();
  states_.SetTask("agent-1", first);
  first->Start(never);
  auto second = Poller();
  states_.SetTask("agent-1", second);  // stops the first
  second->Start(never);
  // The first poller ends once SetTask stops it, and it must not remove the second poller, which
  // is still registered afterwards.
  ASSERT_TRUE(first->WaitDone(std::chrono::seconds(5)));
  EXPECT_EQ(states_.GetTask("agent-1").get(), second.get());

  // Stopping the current poller unregisters it but leaves the state pending and the request file
  // in place: a stop is not a cancel.
  second->Stop();
  ASSERT_TRUE(second->WaitDone(std::chrono::seconds(5)));
  EXPECT_EQ(states_.GetTask("agent-1"), nullptr);
  EXPECT_EQ(states_.CurrentState("agent-1"), kPending);
  EXPECT_TRUE(store_->PendingRequestExists());
}

TEST_F(PollerTest, ACredentialTheCallbackRefusesEndsTheLink) {
  // The key is saved so the test can check that a refused credential does not delete it.
  SaveKey();
  SavePending(static_cast<std::int64_t>(std::time(nullptr)) + 600);
  states_.ForceState("agent-1", kPending);
  // The relay now hands over "00" as the encrypted credential, which the real accept callback
  // refuses.
  relay_server_.Answer(200, R"({"code":0,"message":"success","data":{"encryptedVc":"00"}})");
  auto poller = Poller();
  states_.SetTask("agent-1", poller);
  poller->Start(MakeAcceptCallback(agent_.priv, pub_, issuers_, *store_));
  // A refusal while the poller is still current returns the agent to unlinked, removes the pending
  // request, keeps the key and unregisters the poller.
  ASSERT_TRUE(poller->WaitDone(std::chrono::seconds(10)));
  EXPECT_EQ(states_.CurrentState("agent-1"), kUnlinked);
  EXPECT_FALSE(store_->PendingRequestExists());
  EXPECT_TRUE(store_->PrivateKeyExists());
  EXPECT_EQ(states_.GetTask("agent-1"), nullptr);
}

TEST_F(PollerTest, StoppedWhileAcceptingItLeavesTheNextLinkAlone) {
  SavePending(static_cast<std::int64_t>(std::time(nullptr)) + 600);
  states_.ForceState("agent-1", kPending);
  relay_server_.Answer(200, R"({"code":0,"message":"success","data":{"encryptedVc":"00"}})");
  // entered tells the test that the callback is running; release holds the callback there until
  // Stop has been called. The shared future is copied into the callback.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto poller = Poller();
  states_.SetTask("agent-1", poller);
  poller->Start([&entered, released](const std::string&) -> Status {
    entered.set_value();
    released.wait();
    return Fail("refused");  // a refusal would normally undo the link
  });
  // Waits until the callback is inside acceptance before stopping the poller.
  entered.get_future().wait();
  // A forced re-link takes over: the old poller is stopped, a new link is pending.
  poller->Stop();
  // Only now does the callback return its refusal, after the stop.
  release.set_value();
  ASSERT_TRUE(poller->WaitDone(std::chrono::seconds(5)));
  // Because the poller was stopped first, its refusal is dropped, and the state and request stay
  // as the next link left them.
  EXPECT_EQ(states_.CurrentState("agent-1"), kPending);
  EXPECT_TRUE(store_->PendingRequestExists());
}

// HandleRevocationDetected backs up the agent files before removing anything; a failed backup ends
// the call with no deletion and no state change.
TEST_F(LifecycleTest, RevocationHandlingRemovesNothingWhenTheBackupFails) {
  SaveKey();
  SaveVC(Credential());
  StateManager states;
  states.ForceState("agent-1", kLinked);
  // A symbolic link among the files makes the backup refuse.
  std::filesystem::create_symlink("/etc/hostname", store_->agentCodesPath());

  // The reason passed in is echoed in the error message.
  auto st = HandleRevocationDetected(states, "agent-1", *store_, "vc_status_check");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("backup before cleanup (reason=vc_status_check): ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(store_->PrivateKeyExists());
  EXPECT_TRUE(store_->VCExists());
  EXPECT_EQ(states.CurrentState("agent-1"), kLinked);

  // With the symbolic link gone, the backup succeeds, the key and credential are removed, and the
  // linked state gives way to revoked.
  std::filesystem::remove(store_->agentCodesPath());
  ASSERT_TRUE(HandleRevocationDetected(states, "agent-1", *store_, "vc_status_check").has_value());
  EXPECT_FALSE(store_->PrivateKeyExists());
  EXPECT_FALSE(store_->VCExists());
  EXPECT_EQ(states.CurrentState("agent-1"), kRevoked);
}

}  // namespace
}  // namespace norvalith::identity
