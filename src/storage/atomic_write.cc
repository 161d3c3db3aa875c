#include "storage/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/encoding.h"
#include "crypto/random.h"
#include "storage/file_util.h"

namespace norvalith::storage {
namespace {

// O_EXCL makes a name clash fail instead of sharing a file; with 64 random
// bits a clash is only a foreign file squatting the name, so a few tries do.
constexpr int kCreateAttempts = 4;

struct TempFile {
  std::string path;
  UniqueFd fd;
};

Result<TempFile> CreateTemp(const std::string& dir) {
  for (int attempt = 1;; ++attempt) {
    auto suffix = crypto::RandomBytes(8);
    if (!suffix) return std::unexpected(suffix.error());
    std::string path = JoinPath(dir, ".tmp-" + HexEncode(*suffix));
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return TempFile{std::move(path), UniqueFd(fd)};
    if (errno != EEXIST || attempt == kCreateAttempts) return std::unexpected(PathError("open", path, errno));
  }
}

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto made = MkdirAll(dir, 0700); !made) return Wrapf(fmt::format("mkdir for {}", path), made.error());

  auto tmp = CreateTemp(dir);
  if (!tmp) return Wrapf("create tmp", tmp.error());
  const auto discard = [&] {
    tmp->fd.Reset();
    ::unlink(tmp->path.c_str());
  };
  // The umask may have narrowed the creation mode; set it exactly.
  if (::fchmod(tmp->fd.get(), mode) != 0) {
    const Error cause = PathError("chmod", tmp->path, errno);
    discard();
    return Wrapf("create tmp", cause);
  }
  if (auto written = WriteAll(tmp->fd.get(), data, tmp->path); !written) {
    discard();
    return Wrapf(fmt::format("write tmp file {}", tmp->path), written.error());
  }
  if (::fsync(tmp->fd.get()) != 0) {
    const Error cause = PathError("sync", tmp->path, errno);
    discard();
    return Wrapf(fmt::format("fsync tmp {}", tmp->path), cause);
  }
  tmp->fd.Reset();
  if (auto renamed = RenamePath(tmp->path, path); !renamed) {
    ::unlink(tmp->path.c_str());
    return Wrapf(fmt::format("rename tmp {} \u2192 {}", tmp->path, path), renamed.error());
  }
  // The new name is in place already; this only makes it survive a crash, so
  // a failure here must not be reported as a failed write.
  SyncDir(dir);
  return {};
}

}  // namespace norvalith::storage
