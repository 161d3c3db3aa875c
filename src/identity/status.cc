/*
 * Builds the status report for one agent from the in-memory link state and the files in its store.
 * For a linked agent, the encrypted credential is decrypted with the stored private key, and its
 * payload and disclosures supply the id, issuer, expiry, name, domain and linked person. A pending
 * agent instead gets the key fingerprint and the seconds left on its stored pending request. A
 * step that fails just leaves its fields empty, and ToJSON drops empty fields.
 */
#include "identity/status.h"

#include <ctime>

#include "crypto/sealed.h"
#include "crypto/sm2.h"
#include "logger/logger.h"
#include "vc/sdjwt.h"

namespace norvalith::identity {
namespace {

// Returns "" rather than failing when obj is not an object, lacks the name, or holds a non-string
// there.
std::string StringAt(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The decrypted credential, or an error naming the step that failed.
Result<std::string> OpenCredential(const storage::AgentStore& store, bool* key_failed) {
  // key_failed is set only here, so the caller can tell a missing key from an unreadable
  // credential. The key is wiped as soon as the credential has been decrypted.
  auto key = store.LoadPrivateKey();
  if (!key) {
    *key_failed = true;
    return std::unexpected(key.error());
  }
  auto credential = store.LoadEncryptedVC(*key);
  crypto::Wipe(*key);
  return credential;
}

}  // namespace

json::Record StatusResult::ToJSON() const {
  json::Record r = {{"status", Status}};
  const auto put = [&r](const char* name, const std::string& v) {
    if (!v.empty()) r[name] = v;
  };
  put("agent_name", AgentName);
  put("agent_domain", AgentDomain);
  put("agent_pubkey", AgentPubkey);
  put("fingerprint", Fingerprint);
  if (ExpiresIn != 0) r["expires_in"] = ExpiresIn;
  put("vc_id", VCID);
  put("linked_person", LinkedPerson);
  put("issuer", Issuer);
  put("issuer_name", IssuerName);
  put("vc_expiry", VCExpiry);
  if (!Notifications.empty()) {
    json::Record list = json::Record::array();
    for (const auto& n : Notifications) list.push_back(n.ToJSON());
    r["notifications"] = list;
  }
  if (UpdateAvailable) r["update_available"] = true;
  put("current_version", CurrentVersion);
  put("latest_version", LatestVersion);
  return r;
}

std::pair<std::string, std::string> ExtractAgentIdentity(const storage::AgentStore& store) {
  // Checks both files first, so an agent without them returns an empty pair quietly.
  if (!store.PrivateKeyExists() || !store.VCExists()) return {};
  bool key_failed = false;
  auto credential = OpenCredential(store, &key_failed);
  if (!credential) return {};
  auto payload = vc::DecodeJWTPayload(*credential);
  if (!payload) return {};
  const auto subject = payload->value("credentialSubject", nlohmann::json::object());
  std::string name = StringAt(subject, "agentName"), domain = StringAt(subject, "agentDomain");
  // One of the two may be empty; the pair counts as absent only when both are.
  if (name.empty() && domain.empty()) return {};
  return {name, domain};
}

StatusResult StatusService::Status(const std::string& agent_id, const storage::AgentStore& store) const {
  StatusResult r;
  r.Status = StateMgr->CurrentState(agent_id);
  r.AgentPubkey = StateMgr->GetAgentInfo(agent_id);
  // Only linked and pending add detail; any other state reports just the state and the stored
  // public key.
  if (r.Status == kLinked) {
    bool key_failed = false;
    auto credential = OpenCredential(store, &key_failed);
    if (!credential && key_failed) {
      logger::Warn("status: load private key failed (linked but key missing): agent={} err={}", agent_id,
                   credential.error());
      return r;
    }
    if (!credential) {
      logger::Warn("status: load vc failed (linked but vc unreadable): agent={} err={}", agent_id, credential.error());
      return r;
    }
    auto payload = vc::DecodeJWTPayload(*credential);
    if (payload) {
      r.VCID = StringAt(*payload, "id");
      r.Issuer = StringAt(*payload, "issuer");
      r.VCExpiry = StringAt(*payload, "validUntil");
    }
    // IssuerName is the fixed platform name, set only when the payload names an issuer.
    if (!r.Issuer.empty()) r.IssuerName = std::string(kPlatformName);
    // Decrypts the credential again on its own; a failure there only leaves name and domain empty.
    std::tie(r.AgentName, r.AgentDomain) = ExtractAgentIdentity(store);
    // Takes the first disclosure named linkedPerson whose value is a non-empty string and skips
    // the rest.
    for (const auto& d : vc::ParseDisclosuresForDisplay(vc::SplitSDJWT(*credential).disclosures)) {
      if (d.value("claim_name", "") != "linkedPerson") continue;
      auto v = d.find("claim_value");
      if (v != d.end() && v->is_string() && !v->get<std::string>().empty()) {
        r.LinkedPerson = v->get<std::string>();
        break;
      }
    }
  } else if (r.Status == kPending) {
    r.Fingerprint = crypto::PubkeyFingerprint(r.AgentPubkey);
    if (auto pending = store.LoadPendingRequest(); pending && *pending) {
      // Example: expiresAt 1000 at Unix time 970 gives 30. At 1010 the value clamps to 0, which
      // ToJSON leaves out.
      const std::int64_t left = (*pending)->expiresAt - static_cast<std::int64_t>(std::time(nullptr));
      r.ExpiresIn = left > 0 ? left : 0;
    }
  }
  return r;
}

}  // namespace norvalith::identity
