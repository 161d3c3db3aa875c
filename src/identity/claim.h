// Claiming the issued credential from the relay, and accepting it: decrypt,
// check against the trusted issuers, this agent's key, its validity window
// and its linked-person disclosure, then store it sealed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/sm2.h"
#include "relay/client.h"
#include "storage/agent_store.h"
#include "vc/sdjwt.h"

namespace norvalith::identity {

// The message a claim signs: "<public key text>||<timestamp>".
std::string ClaimMessage(std::string_view pubkey_text, std::string_view timestamp);

// The encrypted credential, or empty text while the relay has none yet.
Result<std::string> TryClaim(const relay::Client& relay, const crypto::PrivateKey& key,
                             const std::string& pubkey_text, const std::string& nonce);

// Stores the credential only when every check passed; then removes the
// pending request (a failed removal is only logged).
Status VerifyAndStoreVC(const std::string& encrypted_vc, const crypto::PrivateKey& key,
                        const std::string& expected_pubkey_text, const vc::IssuerKeyMap& issuer_keys,
                        const storage::AgentStore& store,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Runs a deletion whose failure is only worth a warning.
void cleanupOrWarn(const std::function<Status()>& remove, std::string_view what, std::string_view reason);

}  // namespace norvalith::identity
