// AgentStore: the handle on one agent's directory below the data directory,
// holding the sealed private key and credential, the pending link record, the
// marketplace agent codes, marker files and backups.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BuildConfig.h"
#include "common/error.h"
#include "storage/pending_request.h"

namespace norvalith::storage {

// Marker file names in use.
inline constexpr std::string_view kPendingRequestMarker = "pending-request.json";
inline constexpr std::string_view kRevokedMarker = "revoked.marker";
inline constexpr std::string_view kErrorMarker = "error.marker";

// The directory name of an agent: the first 16 lowercase hex digits of
// SM3(agent ID), so no agent ID text ever reaches a path.
std::string agentDir(std::string_view agent_id);

// What BackupAll returns: the backup directory, also when it failed.
struct BackupResult {
  std::string backup_dir;
  Status status;
};

// Errors called "unwrapped" below are the file system's own
// ("open <path>: No such file or directory"), with not_found() set for a
// missing file. Every file written is replaced atomically with mode 0600;
// directories are created 0700. Copies of a store share its lock.
class AgentStore {
 public:
  // `key_label` is the key-wrapping label mixed into the private-key file's
  // key material; one installation must always use the same one.
  AgentStore(std::string agent_id, const std::string& data_dir,
             std::string key_label = std::string(build::kKeyLabel));

  const std::string& AgentID() const { return agent_id_; }
  // <data dir>/agents/<agentDir(agent ID)>
  const std::string& BasePath() const { return base_path_; }

  std::string privateKeyPath() const;  // <BasePath>/key-material/agent.key
  std::string vcPath() const;          // <BasePath>/agent-vc.enc
  std::string agentCodesPath() const;  // <BasePath>/agent-codes.json

  // Creates BasePath and its parents.
  Status EnsureDir() const;

  // The agent directory names (not agent IDs) below <data dir>/agents,
  // sorted; none when that directory does not exist.
  static Result<std::vector<std::string>> ListAgentIDs(const std::string& data_dir);

  // Seals the serialized key with keys derived from agent ID + label.
  Status SavePrivateKey(std::string_view key) const;
  // Read errors unwrapped; a damaged or foreign file fails the MAC check.
  Result<std::string> LoadPrivateKey() const;
  bool PrivateKeyExists() const;

  // Seals the credential with keys derived from `key_material` (callers pass
  // the agent's serialized private key).
  Status SaveEncryptedVC(std::string_view vc, std::string_view key_material) const;
  Result<std::string> LoadEncryptedVC(std::string_view key_material) const;
  // Not-found included, every error unwrapped.
  Status DeleteEncryptedVC() const;
  bool VCExists() const;

  // Markers are files directly in BasePath, named by the caller.
  Status WriteMarker(std::string_view name, std::string_view data) const;
  // No value (and no error) when the file does not exist.
  Result<std::optional<std::string>> ReadMarker(std::string_view name) const;
  // A missing marker is success.
  Status DeleteMarker(std::string_view name) const;
  bool MarkerExists(std::string_view name) const;

  Status SavePendingRequest(const PendingRequest& request) const;
  // No value (and no error) when there is no record.
  Result<std::optional<PendingRequest>> LoadPendingRequest() const;
  Status DeletePendingRequest() const;
  bool PendingRequestExists() const;

  // Appends `code` unless already present. Serialised with every other
  // SaveAgentCode/LoadAgentCodes on the same directory in this process, so
  // no concurrent save is lost. A damaged file blocks it, unchanged.
  Status SaveAgentCode(std::string_view code) const;
  // In the order first saved. A missing file is a not-found error, which
  // callers treat as an empty list.
  Result<std::vector<std::string>> LoadAgentCodes() const;
  bool AgentCodesExist() const;

  // Moves agent.key aside to "agent.<suffix>.bak", or to
  // "agent.<suffix>-<Unix ns>.bak" when that name is taken. Rename errors
  // unwrapped (a missing key is not-found).
  Status BackupPrivateKey(std::string_view suffix) const;
  // Copies key-material/, agent-vc.enc, agent-codes.json and
  // pending-request.json, those that exist, into <BasePath>/backup/<name>.
  // Stops at the first failure; a symbolic link among them is one.
  BackupResult BackupAll(std::string_view name) const;
  // Removes the key, credential, agent codes, pending record and both
  // markers, stopping at the first that cannot be removed. Backups,
  // moved-aside keys and QR pages stay.
  Status CleanAll() const;

 private:
  Result<std::vector<std::string>> loadAgentCodesLocked() const;
  std::string markerPath(std::string_view name) const;

  std::string agent_id_;
  std::string base_path_;
  std::string key_label_;
  std::shared_ptr<std::shared_mutex> codes_mu_;  // shared by every store of BasePath
};

// A store for `agent_id` below `data_dir`; creates nothing on disk.
AgentStore NewPerAgentStore(std::string agent_id, const std::string& data_dir);

}  // namespace norvalith::storage
