/*
 * Stores one agent's files under <data dir>/agents/<hashed ID>. The private key and the credential
 * are sealed by Seal, which uses a fresh salt and derived SM4 and HMAC keys, and are read back by
 * Open; markers, the pending record and the agent-code list are plain files. Every write goes
 * through AtomicWrite. The agent-code list is the only read-modify-write path, guarded by a
 * per-directory lock from DirectoryLock: exclusive for SaveAgentCode, shared for LoadAgentCodes.
 */
#include "storage/agent_store.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/encoding.h"
#include "common/json.h"
#include "crypto/sealed.h"
#include "crypto/sm3.h"
#include "storage/atomic_write.h"
#include "storage/file_util.h"
#include "storage/json_parse.h"

namespace norvalith::storage {
namespace {

namespace fs = std::filesystem;

// Owner read/write only; AtomicWrite applies it with fchmod, so the umask cannot narrow it.
constexpr mode_t kFileMode = 0600;
// Salt, IV and MAC: the smallest sealed file the opener accepts.
constexpr size_t kMinSealedFileSize = 32 + 16 + 32;
// Open takes the first kSaltSize bytes as the salt, so the salt Seal prepends must have this
// length for the file to reopen.
constexpr size_t kSaltSize = 32;

// The message texts of one kind of sealed file.
struct SealedFileTexts {
  const char* derive;
  const char* encrypt;
  const char* decrypt;
  const char* too_short;
};
constexpr SealedFileTexts kKeyFileTexts{"derive key encryption key", "sm4 encrypt private key",
                                        "sm4 decrypt private key", "private key file too short"};
constexpr SealedFileTexts kVCFileTexts{"derive vc encryption key", "sm4 encrypt vc", "sm4 decrypt vc",
                                       "vc file too short"};

// salt || sealed blob.
Result<std::string> Seal(std::string_view plaintext, std::string_view key_material, const SealedFileTexts& texts) {
  // A fresh salt on each save gives different file keys and bytes, even when the plaintext and key
  // material are unchanged.
  auto salt = crypto::GenerateNonce();
  if (!salt) return Wrapf("generate salt", salt.error());
  auto keys = crypto::DeriveFileKey(key_material, *salt);
  if (!keys) return Wrapf(texts.derive, keys.error());
  auto blob = crypto::SM4EncryptVC(plaintext, keys->sm4_key, keys->hmac_key);
  if (!blob) return Wrapf(texts.encrypt, blob.error());
  return *salt + *blob;
}

Result<std::string> Open(const std::string& path, std::string_view key_material, const SealedFileTexts& texts) {
  auto data = ReadFile(path);
  if (!data) return std::unexpected(data.error());
  // Data too short to hold salt, IV and MAC is refused before any key is derived; a 40-byte file
  // fails with its too_short text and 40.
  if (data->size() < kMinSealedFileSize) return Fail("{}: {} bytes", texts.too_short, data->size());
  const std::string_view sealed = *data;
  auto keys = crypto::DeriveFileKey(key_material, sealed.substr(0, kSaltSize));
  if (!keys) return Wrapf(texts.derive, keys.error());
  // Everything after the salt goes to the decrypter; a wrong agent ID, label or key material fails
  // here.
  auto plain = crypto::SM4DecryptVC(sealed.substr(kSaltSize), keys->sm4_key, keys->hmac_key);
  if (!plain) return Wrapf(texts.decrypt, plain.error());
  return plain;
}

// Agent ID || label: binds a key file to its agent and installation. Wiped
// when done.
class KeyFileMaterial {
 public:
  KeyFileMaterial(std::string_view agent_id, std::string_view label) : bytes_(agent_id) { bytes_.append(label); }
  // Copying is forbidden so the bytes live in one object only and are passed to crypto::Wipe once,
  // by its destructor.
  KeyFileMaterial(const KeyFileMaterial&) = delete;
  KeyFileMaterial& operator=(const KeyFileMaterial&) = delete;
  ~KeyFileMaterial() { crypto::Wipe(bytes_); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// One lock per agent directory for the whole process, so that stores built
// independently for the same agent (one per tool call, one per poller) do
// not lose each other's agent codes. Entries stay for the process: there is
// one per agent used, and a lock must never be replaced while held.
std::shared_ptr<std::shared_mutex> DirectoryLock(const std::string& base_path) {
  static std::mutex registry_mu;
  // Never destroyed, so a thread still running at exit finds it intact.
  static auto* registry = new std::map<std::string, std::shared_ptr<std::shared_mutex>>();
  // Lexical normalization makes "d/agents/./x" and "d/y/../agents/x" share one lock with
  // "d/agents/x"; it does not resolve links or make relative paths absolute.
  const std::string key = fs::path(base_path).lexically_normal().string();
  std::lock_guard lock(registry_mu);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

}  // namespace

std::string agentDir(std::string_view agent_id) {
  // The digest is hex-encoded and cut to its first 16 digits, giving a fixed-length name for any
  // ID.
  return HexEncode(crypto::SM3Hash(agent_id)).substr(0, 16);
}

// Members initialise in declaration order: base_path_ reads agent_id_ after the move, and
// codes_mu_ needs base_path_, so that order in the class must stay.
AgentStore::AgentStore(std::string agent_id, const std::string& data_dir, std::string key_label)
    : agent_id_(std::move(agent_id)),
      base_path_(JoinPath(JoinPath(data_dir, "agents"), agentDir(agent_id_))),
      key_label_(std::move(key_label)),
      codes_mu_(DirectoryLock(base_path_)) {}

AgentStore NewPerAgentStore(std::string agent_id, const std::string& data_dir) {
  return AgentStore(std::move(agent_id), data_dir);
}

std::string AgentStore::privateKeyPath() const { return JoinPath(base_path_, "key-material/agent.key"); }
std::string AgentStore::vcPath() const { return JoinPath(base_path_, "agent-vc.enc"); }
std::string AgentStore::agentCodesPath() const { return JoinPath(base_path_, "agent-codes.json"); }
std::string AgentStore::markerPath(std::string_view name) const { return JoinPath(base_path_, name); }

Status AgentStore::EnsureDir() const { return MkdirAll(base_path_, kPrivateDirMode); }

// Only directories count, so a stray file under agents/ is not listed; a missing agents/ gives an
// empty list, and other read errors pass through.
Result<std::vector<std::string>> AgentStore::ListAgentIDs(const std::string& data_dir) {
  auto entries = ReadDir(JoinPath(data_dir, "agents"));
  if (!entries) {
    if (entries.error().not_found()) return std::vector<std::string>{};
    return std::unexpected(entries.error());
  }
  std::vector<std::string> names;
  for (auto& entry : *entries) {
    if (entry.is_dir) names.push_back(std::move(entry.name));
  }
  return names;
}

Status AgentStore::SavePrivateKey(std::string_view key) const {
  // The agent ID followed by the label, the same bytes LoadPrivateKey builds; both must match for
  // Open to derive the same keys.
  const KeyFileMaterial material(agent_id_, key_label_);
  auto sealed = Seal(key, material.view(), kKeyFileTexts);
  if (!sealed) return std::unexpected(sealed.error());
  // Sealing comes first, so a sealing failure creates no directory.
  const std::string dir = JoinPath(base_path_, "key-material");
  if (auto made = MkdirAll(dir, kPrivateDirMode); !made) return Wrapf("create key-material dir", made.error());
  return AtomicWrite(privateKeyPath(), *sealed, kFileMode);
}

Result<std::string> AgentStore::LoadPrivateKey() const {
  const KeyFileMaterial material(agent_id_, key_label_);
  return Open(privateKeyPath(), material.view(), kKeyFileTexts);
}

bool AgentStore::PrivateKeyExists() const { return Exists(privateKeyPath()); }

Status AgentStore::SaveEncryptedVC(std::string_view vc, std::string_view key_material) const {
  auto sealed = Seal(vc, key_material, kVCFileTexts);
  if (!sealed) return std::unexpected(sealed.error());
  return AtomicWrite(vcPath(), *sealed, kFileMode);
}

Result<std::string> AgentStore::LoadEncryptedVC(std::string_view key_material) const {
  return Open(vcPath(), key_material, kVCFileTexts);
}

Status AgentStore::DeleteEncryptedVC() const { return RemovePath(vcPath()); }

bool AgentStore::VCExists() const { return Exists(vcPath()); }

Status AgentStore::WriteMarker(std::string_view name, std::string_view data) const {
  return AtomicWrite(markerPath(name), data, kFileMode);
}

Result<std::optional<std::string>> AgentStore::ReadMarker(std::string_view name) const {
  auto data = ReadFile(markerPath(name));
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().not_found()) return std::optional<std::string>();
  return std::unexpected(data.error());
}

Status AgentStore::DeleteMarker(std::string_view name) const {
  const std::string path = markerPath(name);
  // Checked first so that a missing marker is success without calling RemovePath, which would
  // report not-found.
  if (!Exists(path)) return {};
  return RemovePath(path);
}

bool AgentStore::MarkerExists(std::string_view name) const { return Exists(markerPath(name)); }

Status AgentStore::SavePendingRequest(const PendingRequest& request) const {
  // The encoder replaces what JSON cannot carry instead of failing, so there
  // is no encoding error to report.
  return WriteMarker(kPendingRequestMarker, EncodePendingRequest(request));
}

Result<std::optional<PendingRequest>> AgentStore::LoadPendingRequest() const {
  auto data = ReadMarker(kPendingRequestMarker);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<PendingRequest>();
  auto request = ParsePendingRequest(**data);
  if (!request) return Wrapf("parse pending request", request.error());
  return std::optional<PendingRequest>(std::move(*request));
}

Status AgentStore::DeletePendingRequest() const { return DeleteMarker(kPendingRequestMarker); }

bool AgentStore::PendingRequestExists() const { return MarkerExists(kPendingRequestMarker); }

Status AgentStore::SaveAgentCode(std::string_view code) const {
  // Exclusive for the whole read-append-write, so two saves on one directory cannot both read the
  // old list and drop each other's code.
  std::unique_lock lock(*codes_mu_);
  std::vector<std::string> codes;
  if (auto existing = loadAgentCodesLocked()) {
    codes = std::move(*existing);
  } else if (!existing.error().not_found()) {
    return Wrapf("load existing agent codes", existing.error());
  }
  // A duplicate is success without a write: with ["A"] saved, saving "A" changes nothing, while
  // saving "B" writes ["A","B"].
  if (std::ranges::find(codes, code) != codes.end()) return {};
  codes.emplace_back(code);
  // An array of strings always encodes; invalid UTF-8 becomes U+FFFD.
  return AtomicWrite(agentCodesPath(), json::Encode(json::Map(codes)), kFileMode);
}

Result<std::vector<std::string>> AgentStore::LoadAgentCodes() const {
  std::shared_lock lock(*codes_mu_);
  return loadAgentCodesLocked();
}

// The caller must hold codes_mu_, shared or exclusive. A missing file is ReadFile's unchanged
// not-found error; valid JSON such as [1] or {} is an error.
Result<std::vector<std::string>> AgentStore::loadAgentCodesLocked() const {
  auto data = ReadFile(agentCodesPath());
  if (!data) return std::unexpected(data.error());
  auto parsed = ParseJSON(*data);
  if (!parsed) return std::unexpected(parsed.error());
  const bool all_strings =
      parsed->is_array() && std::ranges::all_of(*parsed, [](const nlohmann::json& v) { return v.is_string(); });
  if (!all_strings) return Fail("not a JSON array of strings");
  return parsed->get<std::vector<std::string>>();
}

bool AgentStore::AgentCodesExist() const { return Exists(agentCodesPath()); }

}  // namespace norvalith::storage
