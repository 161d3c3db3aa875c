/*
 * Thin wrappers over POSIX calls: each open adds O_CLOEXEC, looping calls retry EINTR, and errno
 * becomes an Error through PathError or SystemError, which sets not-found only for ENOENT.
 * UniqueFd owns descriptors so early returns close them; ReadDir hands its descriptor to a DIR
 * stream instead.
 */
#include "storage/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace norvalith::storage {
namespace {

Error SystemError(std::string message, int err) {
  Error e(fmt::format("{}: {}", message, std::system_category().message(err)));
  // Only ENOENT sets the flag; ENOTDIR or EACCES on a path are ordinary errors.
  if (err == ENOENT) e.WithNotFound();
  return e;
}

Result<std::string> ReadAll(int fd, const std::string& path_for_errors) {
  std::string out;
  struct stat st {};
  // The size is only a capacity hint: the loop still reads to EOF, so a file that grows, or one
  // reporting size 0, is read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path_for_errors, errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // ("a","b") and ("a/","b") both give "a/b"; an empty dir gives "/b".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return SystemError(fmt::format("{} {}", op, path), err);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Self-move check: without it, Reset would close the descriptor that is about to be taken back.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  // A close failure leaves nothing to retry: on Linux the descriptor is
  // released either way, and callers that care have already fsync'd.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  return UniqueFd(fd);
}

Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path_for_errors, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), path);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes are trimmed first so "/a/b/" finds the parent "/a"; the parent of "/a" is
  // empty, and the recursion stops there.
  if (const size_t slash = trimmed.find_last_of('/'); slash != std::string::npos) {
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (auto made = MkdirAll(parent, mode); !made) return made;
    }
  }
  // The error names the path as given, not the trimmed one.
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int err = errno;
    // Another thread or process may have created it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, err));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // Tried after unlink fails; on a plain file rmdir says ENOTDIR, and then unlink's errno is kept.
  if (::rmdir(path.c_str()) == 0) return {};
  // unlink's EISDIR/EPERM on a directory says less than rmdir's reason.
  if (errno != ENOTDIR) err = errno;
  return std::unexpected(PathError("remove", path, err));
}

Status RenamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(SystemError(fmt::format("rename {} {}", from, to), errno));
}

void SyncDir(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  // The fsync result is ignored, and a failed open skips the sync.
  if (fd) ::fsync(fd->get());
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return std::unexpected(PathError("open", dir, errno));
  fd->Release();  // now owned by the stream
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    // Cleared because readdir returns null both at the end and on error; only a set errno marks an
    // error.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unknown; fstatat without following links keeps a link to a
    // directory counted as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(stream);
  if (err != 0) return std::unexpected(PathError("readdirent", dir, err));
  // Sorted by name because readdir order depends on the file system; copyDir copies in this order.
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

}  // namespace norvalith::storage
