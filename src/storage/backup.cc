// Retiring an agent's secrets without losing them: moving the key aside,
// copying the live files into a backup directory, and removing them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "logger/logger.h"
#include "storage/agent_store.h"
#include "storage/file_util.h"

namespace norvalith::storage {
namespace {

// Byte-for-byte copy; `destination` is created with the source's permission
// bits or emptied first. Errors unwrapped.
Status copyFile(const std::string& source, const std::string& destination) {
  // The source is opened first so its permission bits can be read from the open descriptor before
  // the destination is created.
  auto in = OpenFile(source, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(PathError("stat", source, errno));
  // The mode applies only when the file is created; an existing destination is truncated and keeps
  // its own mode.
  auto out = OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
  if (!out) return std::unexpected(out.error());
  char buf[8192];
  for (;;) {
    // Reads 8 KiB chunks until read returns 0; EINTR retries, and any other error stops the copy
    // and leaves a partial destination.
    const ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", source, errno));
    }
    if (auto written = WriteAll(out->get(), std::string_view(buf, static_cast<size_t>(n)), destination); !written) {
      return written;
    }
  }
  // Flushed so the copy is on stable storage before it is reported as done.
  if (::fsync(out->get()) != 0) return std::unexpected(PathError("sync", destination, errno));
  return {};
}

// Recursive copy in name order. Symbolic links inside are followed (copied
// as the files they point to); the first error stops it, unwrapped.
Status copyDir(const std::string& source, const std::string& destination) {
  // Made before the source is listed, so a source that cannot be read still leaves an empty
  // destination directory.
  if (auto made = MkdirAll(destination, kPrivateDirMode); !made) return made;
  auto entries = ReadDir(source);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string from = JoinPath(source, entry.name);
    const std::string to = JoinPath(destination, entry.name);
    // is_dir comes from ReadDir without following links, so a link to a directory is handed to
    // copyFile.
    auto copied = entry.is_dir ? copyDir(from, to) : copyFile(from, to);
    if (!copied) return copied;
  }
  return {};
}

// A link at the top level is refused rather than followed: whatever it
// points to is not the agent's own file.
Status copyFileOrDir(const std::string& source, const std::string& destination) {
  struct stat st {};
  // lstat, not stat, so the link itself is seen rather than its target; a missing source fails
  // here with not-found.
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(PathError("lstat", source, errno));
  if (S_ISLNK(st.st_mode)) return Fail("skipping symlink: {}", source);
  return S_ISDIR(st.st_mode) ? copyDir(source, destination) : copyFile(source, destination);
}

}  // namespace

Status AgentStore::BackupPrivateKey(std::string_view suffix) const {
  const std::string dir = JoinPath(base_path_, "key-material");
  // Suffix "revoked" gives key-material/agent.revoked.bak; if that exists,
  // agent.revoked-<nanoseconds since epoch>.bak is used instead.
  std::string target = JoinPath(dir, fmt::format("agent.{}.bak", suffix));
  if (Exists(target)) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    target = JoinPath(dir, fmt::format("agent.{}-{}.bak", suffix, nanos));
  }
  return RenamePath(privateKeyPath(), target);
}

BackupResult AgentStore::BackupAll(std::string_view name) const {
  const std::string backup_dir = JoinPath(JoinPath(base_path_, "backup"), name);
  logger::Debug("BackupAll start: agent={} basePath={} backupDir={}", agent_id_, base_path_, backup_dir);
  // Fixed list in fixed order; missing items are skipped, so an agent holding only a key gets a
  // backup of key-material/ alone.
  for (const std::string_view item : {"key-material", "agent-vc.enc", "agent-codes.json", "pending-request.json"}) {
    const std::string source = JoinPath(base_path_, item);
    const std::string destination = JoinPath(backup_dir, item);
    if (!Exists(source)) {
      logger::Debug("BackupAll skip (not found): agent={} src={}", agent_id_, source);
      continue;
    }
    // The backup directory is made only after the first existing item, so a store with none of
    // these items gets no backup directory, though its path is still returned.
    logger::Debug("BackupAll copy: agent={} src={} dst={}", agent_id_, source, destination);
    // Every destination sits directly in the backup directory.
    if (auto made = MkdirAll(backup_dir, kPrivateDirMode); !made) {
      logger::Error("BackupAll mkdir failed: agent={} dst={} err={}", agent_id_, backup_dir, made.error());
      return {backup_dir, Wrapf(fmt::format("mkdir for {}", destination), made.error())};
    }
    if (auto copied = copyFileOrDir(source, destination); !copied) {
      logger::Error("BackupAll copy failed: agent={} src={} dst={} err={}", agent_id_, source, destination,
                    copied.error());
      // Items copied earlier stay; backup_dir is returned even on failure so the partial backup
      // can be found.
      return {backup_dir, Wrapf(fmt::format("copy {}", source), copied.error())};
    }
    logger::Debug("BackupAll copy ok: agent={} src={}", agent_id_, source);
  }
  logger::Info("BackupAll done: agent={} backupDir={}", agent_id_, backup_dir);
  return {backup_dir, {}};
}

Status AgentStore::CleanAll() const {
  logger::Debug("CleanAll start: agent={} basePath={}", agent_id_, base_path_);
  // Each path is checked first, so missing files are skipped; the first failed removal returns and
  // leaves the later paths in place, the key being first.
  for (const std::string& path :
       {privateKeyPath(), vcPath(), agentCodesPath(), markerPath(kPendingRequestMarker), markerPath(kRevokedMarker),
        markerPath(kErrorMarker)}) {
    if (!Exists(path)) continue;
    logger::Debug("CleanAll remove: agent={} path={}", agent_id_, path);
    if (auto removed = RemovePath(path); !removed) {
      logger::Error("CleanAll remove failed: agent={} path={} err={}", agent_id_, path, removed.error());
      return Wrapf(fmt::format("remove {}", path), removed.error());
    }
    logger::Debug("CleanAll remove ok: agent={} path={}", agent_id_, path);
  }
  logger::Info("CleanAll done: agent={}", agent_id_);
  return {};
}

}  // namespace norvalith::storage
