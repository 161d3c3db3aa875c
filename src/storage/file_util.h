// File-descriptor based file operations for the storage module. Failures read
// like "open /path: No such file or directory" (operation, path, system text)
// and carry the not-found flag when the system said ENOENT, so callers can
// pass them through unchanged and still test err.not_found().
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace norvalith::storage {

// dir + "/" + name. Unlike std::filesystem's operator/, an absolute `name`
// stays below `dir`.
std::string JoinPath(std::string_view dir, std::string_view name);

// "<op> <path>: <system text>", not-found when err == ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);

// Closes the descriptor it owns; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC added; retries on EINTR.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes every byte, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors);

// The whole content of a file; open and read errors as PathError.
Result<std::string> ReadFile(const std::string& path);

// Directories under the data directory are private to the owner.
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates `path` and any missing parents with `mode`; an existing directory is
// success, an existing non-directory fails with ENOTDIR.
Status MkdirAll(const std::string& path, mode_t mode);

// True when stat() succeeds (symbolic links followed).
bool Exists(const std::string& path);

// Removes a file or an empty directory, reporting the more telling of the two
// failures (a non-empty directory reports ENOTEMPTY, not EISDIR).
Status RemovePath(const std::string& path);

Status RenamePath(const std::string& from, const std::string& to);

// Best effort: makes a rename inside `dir` durable.
void SyncDir(const std::string& dir);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // judged without following a symbolic link
};

// The entries of a directory except "." and "..", sorted by name.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

}  // namespace norvalith::storage
