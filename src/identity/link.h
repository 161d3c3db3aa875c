// Starting a link: key pair, relay bind, pending record and the QR code the
// user scans. Also the revocation QR code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/json.h"
#include "crypto/sm2.h"
#include "identity/state.h"
#include "relay/client.h"
#include "storage/agent_store.h"
#include "vc/sdjwt.h"

namespace norvalith::identity {

inline constexpr std::string_view kFingerprintDisplayInstruction =
    "小程序将独立计算并展示公钥指纹，请核对是否与此一致。请勿将二维码发送给第三方。";

// Takes the relay's encrypted credential and accepts it, or says why not.
using CompletionCallback = std::function<Status(const std::string& encrypted_vc)>;

struct LinkResult {
  std::string Status = "pending";
  std::string AgentPubkey;
  std::string Fingerprint;
  std::string FingerprintDisplayInstruction{kFingerprintDisplayInstruction};
  std::string QRURL;
  std::string QRURLBase64;
  std::string QRPNG;  // not serialised; feeds the QR page
  std::string QRHTMLPath;
  std::int64_t ExpiresIn = 0;

  json::Record ToJSON() const;
};

struct RevokeQR {
  std::string QRURL;
  std::string QRPNG;
  std::string Fingerprint;
};

class LinkService {
 public:
  LinkService() = default;
  LinkService(StateManager* state_mgr, const relay::Client* relay_cli, vc::IssuerKeyMap issuer_keys)
      : StateMgr(state_mgr), RelayCli(relay_cli), IssuerPubKeys(std::move(issuer_keys)) {}

  // Leaves the agent "pending" with its key, bind and pending record in
  // place; the callback accepts the credential once the relay has it.
  Result<std::pair<LinkResult, CompletionCallback>> Link(const std::string& agent_id,
                                                         const storage::AgentStore& store, bool force) const;

  StateManager* StateMgr = nullptr;
  const relay::Client* RelayCli = nullptr;
  vc::IssuerKeyMap IssuerPubKeys;

 private:
  Result<std::pair<crypto::PrivateKey, std::string>> loadOrGenerateKey(const std::string& agent_id,
                                                                        const storage::AgentStore& store,
                                                                        bool force) const;
};

Result<std::pair<crypto::PrivateKey, std::string>> generateAndSaveKey(const std::string& agent_id,
                                                                       const storage::AgentStore& store,
                                                                       StateManager& state_mgr);

// base?fields=<the fields as compact JSON, sorted keys, percent-encoded with
// "%20" for spaces>.
std::string buildQRURL(std::string_view base_url, const std::map<std::string, std::string>& fields);
Result<std::string> buildQRPNG(std::string_view url);

Result<RevokeQR> BuildRevokeQR(const std::string& pubkey_text, const std::string& vc_id);

// The callback that accepts a credential for this key and bind.
CompletionCallback MakeAcceptCallback(crypto::PrivateKey key, std::string pubkey_text, vc::IssuerKeyMap issuer_keys,
                                      storage::AgentStore store);

}  // namespace norvalith::identity
