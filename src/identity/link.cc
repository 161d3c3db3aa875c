/*
 * Starts a link and builds the QR codes the user scans. Link checks and advances the agent's
 * state, gets a key pair, binds the public key and a fresh UUID nonce at the relay, and saves a
 * pending record with the relay's expiry. It returns the QR URL, the PNG and a callback that later
 * verifies and stores the credential. Most failures after the state has advanced move the agent to
 * kUserCancel, and the result of that transition is ignored.
 */
#include "identity/link.h"

#include <ctime>

#include "common/encoding.h"
#include "crypto/random.h"
#include "crypto/sealed.h"
#include "endpoints/endpoints.h"
#include "identity/claim.h"
#include "identity/qr_page.h"
#include "logger/logger.h"

namespace norvalith::identity {
namespace {

// Returns the seconds left until a Unix time, clamped at zero: an expiry 30 s in the past gives 0,
// not -30.
std::int64_t SecondsUntil(std::int64_t unix_time) {
  const std::int64_t left = unix_time - static_cast<std::int64_t>(std::time(nullptr));
  return left < 0 ? 0 : left;
}

}  // namespace

json::Record LinkResult::ToJSON() const {
  json::Record r = {{"status", Status},
                    {"agent_pubkey", AgentPubkey},
                    {"fingerprint", Fingerprint},
                    {"fingerprint_display_instruction", FingerprintDisplayInstruction},
                    {"qr_url", QRURL},
                    {"qr_url_base64", QRURLBase64}};
  // qr_html_path appears only once a page path has been set.
  if (!QRHTMLPath.empty()) r["qr_html_path"] = QRHTMLPath;
  r["expires_in"] = ExpiresIn;
  return r;
}

// With compact JSON, base "B" and {"vc_id": "a b"} give B?fields=%7B%22vc_id%22%3A%22a%20b%22%7D.
std::string buildQRURL(std::string_view base_url, const std::map<std::string, std::string>& fields) {
  json::Map object = json::Map::object();
  for (const auto& [k, v] : fields) object[k] = v;
  // Unreserved characters stay; everything else, spaces included, becomes
  // %XX, so the URL never holds a literal "+".
  return std::string(base_url) + "?fields=" + PercentEncode(json::Encode(object), "-_.~");
}

Result<std::string> buildQRPNG(std::string_view url) {
  auto png = QRPNG(url);
  if (!png) {
    // Only the URL's length is logged; the error is logged here and also returned wrapped.
    logger::Warn("buildQRPNG: encode failed (url len={}): {}", url.size(), png.error());
    return Wrapf("encode qr png", png.error());
  }
  return png;
}

Result<RevokeQR> BuildRevokeQR(const std::string& pubkey_text, const std::string& vc_id) {
  RevokeQR out;
  out.Fingerprint = crypto::PubkeyFingerprint(pubkey_text);
  // Active() ends the process if the built-in mode is unknown, so this call never sees an endpoint
  // error.
  out.QRURL = buildQRURL(endpoints::Active().qr_revoke, {{"vc_id", vc_id}, {"agent_pubkey", pubkey_text}});
  auto png = buildQRPNG(out.QRURL);
  if (!png) return Wrapf("build revoke qr png", png.error());
  out.QRPNG = std::move(*png);
  return out;
}

CompletionCallback MakeAcceptCallback(crypto::PrivateKey key, std::string pubkey_text, vc::IssuerKeyMap issuer_keys,
                                      storage::AgentStore store) {
  // Every input is moved into the lambda. The callback therefore owns its key, key text, issuer
  // map and store, and can run after the caller's values are gone.
  return [key = std::move(key), pubkey_text = std::move(pubkey_text), issuer_keys = std::move(issuer_keys),
          store = std::move(store)](const std::string& encrypted_vc) {
    return VerifyAndStoreVC(encrypted_vc, key, pubkey_text, issuer_keys, store);
  };
}

Result<std::pair<crypto::PrivateKey, std::string>> generateAndSaveKey(const std::string& agent_id,
                                                                       const storage::AgentStore& store,
                                                                       StateManager& state_mgr) {
  auto pair = crypto::GenerateKeyPair();
  // On either failure below, the agent is moved to kUserCancel before returning, and the
  // transition's own result is discarded.
  if (!pair) {
    (void)state_mgr.Transition(agent_id, kUserCancel);
    return Wrapf("generate key pair", pair.error());
  }
  std::string pubkey_text = crypto::PubkeyToHex(pair->pub);
  std::string serialized = crypto::SerializePrivateKey(pair->priv);
  auto saved = store.SavePrivateKey(serialized);
  // The buffer is wiped before the save result is checked, so the serialized key is cleared even
  // when the save fails.
  crypto::Wipe(serialized);
  if (!saved) {
    (void)state_mgr.Transition(agent_id, kUserCancel);
    return Wrapf("save private key", saved.error());
  }
  return std::make_pair(std::move(pair->priv), std::move(pubkey_text));
}

Result<std::pair<crypto::PrivateKey, std::string>> LinkService::loadOrGenerateKey(const std::string& agent_id,
                                                                                   const storage::AgentStore& store,
                                                                                   bool force) const {
  const auto cancel = [&](std::string_view context, const Error& cause) {
    (void)StateMgr->Transition(agent_id, kUserCancel);
    return Wrapf(context, cause);
  };
  const auto load = [&](std::string_view load_context,
                        std::string_view parse_context) -> Result<std::pair<crypto::PrivateKey, std::string>> {
    auto serialized = store.LoadPrivateKey();
    if (!serialized) return cancel(load_context, serialized.error());
    auto key = crypto::DeserializePrivateKey(*serialized);
    crypto::Wipe(*serialized);
    if (!key) return cancel(parse_context, key.error());
    std::string text = crypto::PubkeyToHex(key->Public());
    return std::make_pair(std::move(*key), std::move(text));
  };

  // There are three cases. With no stored key, a new one is generated. With a stored key and no
  // force, that key is reused. With force, the old key is loaded, backed up, its credential is
  // dropped and a new key is generated.
  if (!store.PrivateKeyExists()) return generateAndSaveKey(agent_id, store, *StateMgr);
  if (!force) return load("load existing private key", "parse existing private key");

  auto old = load("load old private key for backup", "parse old private key");
  if (!old) return std::unexpected(old.error());
  // The backup takes the old key's fingerprint. A failed backup cancels before anything is deleted
  // or regenerated.
  if (auto st = store.BackupPrivateKey(crypto::PubkeyFingerprint(old->second)); !st) {
    return cancel("backup old private key", st.error());
  }
  // A failed credential deletion only warns, and the new key is still generated.
  if (auto st = store.DeleteEncryptedVC(); !st) {
    logger::Warn("force re-link: delete old vc failed (harmless, will self-heal on restart): agent={} err={}", agent_id,
                 st.error());
  }
  return generateAndSaveKey(agent_id, store, *StateMgr);
}

Result<std::pair<LinkResult, CompletionCallback>> LinkService::Link(const std::string& agent_id,
                                                                    const storage::AgentStore& store,
                                                                    bool force) const {
  const State current = StateMgr->CurrentState(agent_id);
  // Without force, only an unlinked or revoked agent may start a link; force accepts any current
  // state.
  if (!force && current != kUnlinked && current != kRevoked) {
    return Fail("state conflict: current state is {}", current);
  }
  // From here on the agent's state has moved, which is why the failures below go through cancel.
  if (auto st = StateMgr->Transition(agent_id, kLinkStarted); !st) return Wrapf("start link", st.error());
  const auto cancel = [&](std::string_view context, const Error& cause) {
    (void)StateMgr->Transition(agent_id, kUserCancel);
    return Wrapf(context, cause);
  };

  auto key = loadOrGenerateKey(agent_id, store, force);
  if (!key) return std::unexpected(key.error());
  auto& [priv, pubkey_text] = *key;

  LinkResult result;
  result.AgentPubkey = pubkey_text;
  result.Fingerprint = crypto::PubkeyFingerprint(pubkey_text);
  auto nonce = crypto::GenerateUUIDv4();
  if (!nonce) return cancel("generate nonce", nonce.error());
  // The public key is recorded for the agent before the relay is contacted.
  StateMgr->SetAgentInfo(agent_id, pubkey_text);

  // A concurrent cancel or forced re-link may have moved the agent on while
  // the key was being made; its outcome stands.
  if (StateMgr->CurrentState(agent_id) != kPending) return Fail("state conflict: link cancelled or superseded");

  auto bind = RelayCli->PostBind(relay::BindRequest{pubkey_text, *nonce});
  if (!bind) return cancel("post bind", bind.error());
  // These are the fields ProbeDiskState reads back (nonce, public key, expiry) to rebuild a
  // pending agent when it is next probed.
  storage::PendingRequest pending{*nonce, agent_id, pubkey_text, bind->ExpireTime};
  if (auto st = store.SavePendingRequest(pending); !st) return cancel("save pending request", st.error());

  result.QRURL = buildQRURL(endpoints::Active().qr_apply, {{"agent_pubkey", pubkey_text}, {"nonce", *nonce}});
  result.QRURLBase64 = Base64Encode(result.QRURL);
  auto png = buildQRPNG(result.QRURL);
  // A PNG failure also removes the pending record that was just saved.
  if (!png) {
    (void)StateMgr->Transition(agent_id, kUserCancel);
    (void)store.DeletePendingRequest();
    return Wrapf("build qr png", png.error());
  }
  result.QRPNG = std::move(*png);
  // The relay's expiry minus the local clock, never negative.
  result.ExpiresIn = SecondsUntil(bind->ExpireTime);
  CompletionCallback callback = MakeAcceptCallback(priv, pubkey_text, IssuerPubKeys, store);
  return std::make_pair(std::move(result), std::move(callback));
}

}  // namespace norvalith::identity
