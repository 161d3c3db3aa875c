/*
 * Keeps one append-only log file. The file is opened lazily on the first Write. When the next line
 * would push it past max_bytes, it is renamed aside under a local-time stamp and replaced by a
 * fresh empty file. Write drives Open, Rotate and CreateFresh under mu_, which guards the
 * descriptor and the byte count. Each successful open calls RequestPrune, which passes the current
 * time through prune_mu_ and prune_cv_ to a background thread. That thread lists the directory and
 * unlinks what SelectForRemoval picks, reading names back with StampOf and ParseStamp.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

namespace norvalith::logger {
namespace {

using std::chrono::milliseconds;
using TimePoint = RotatingFileOptions::TimePoint;

// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr size_t kStampLength = 23;

// A log path split as Go's filepath.Dir/Ext would: the extension starts at
// the last dot of the final element, so "server" has none and ".log" is all
// extension.
struct PathParts {
  std::string dir;  // empty, or ending in '/'
  std::string prefix;
  std::string ext;
};

// For "/var/log/server.log" this gives dir "/var/log/", prefix "server" and ext ".log". For
// "app.tar.gz" it gives prefix "app.tar" and ext ".gz". With no dot, substr(0, npos) keeps the
// whole base as prefix. Only '/' separates directories.
PathParts SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  PathParts parts;
  std::string base = path;
  if (slash != std::string::npos) {
    parts.dir = path.substr(0, slash + 1);
    base = path.substr(slash + 1);
  }
  const size_t dot = base.rfind('.');
  parts.prefix = base.substr(0, dot);
  if (dot != std::string::npos) parts.ext = base.substr(dot);
  return parts;
}

// Milliseconds are truncated, not rounded. The fixed-width fields keep every stamp exactly
// kStampLength characters long, which StampOf relies on.
std::string FormatStamp(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<milliseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm lt{};
  localtime_r(&tt, &lt);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", lt.tm_year + 1900,
                     lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
}

// Rejects anything not exactly in FormatStamp's shape, then impossible fields such as month 13 or
// hour 24. tm_isdst = -1 lets mktime decide daylight saving for the local time.
std::optional<TimePoint> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  const auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm lt{};
  lt.tm_year = year - 1900;
  lt.tm_mon = month - 1;
  lt.tm_mday = day;
  lt.tm_hour = hour;
  lt.tm_min = minute;
  lt.tm_sec = second;
  lt.tm_isdst = -1;
  const std::time_t tt = std::mktime(&lt);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt) + milliseconds(num(20, 3));
}

// Uses lstat, so a dangling symbolic link still counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with mode 0755 for each directory created.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail("mkdir {}: not a directory", dir);
  }
  // Recursion continues only while parent_path is shorter. It ends at "/" (its own parent) or at a
  // relative first component (whose parent is empty). EEXIST is tolerated because the directory
  // may appear between stat and mkdir.
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent.size() < dir.size()) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { Close(); }

Status RotatingFileWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // Even an empty file could not hold such a line, so no rotated file ever exceeds max_bytes.
  if (line.size() > options_.max_bytes) {
    return Fail("write length {} exceeds maximum file size {}", line.size(), options_.max_bytes);
  }
  // The first write passes the line size so that an existing file it would overflow is rotated
  // before use. Example: with max_bytes 100 and size_ 90, a 20-byte line rotates first, while a
  // 10-byte line fits exactly.
  if (fd_ < 0) {
    if (auto s = Open(line.size()); !s) return s;
  } else if (size_ + line.size() > options_.max_bytes) {
    if (auto s = Rotate(); !s) return s;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Counts the bytes that reached the file before the failure, so size_ still matches the
      // file's length.
      size_ += done;
      return Fail("write {}: {}", path_, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  return {};
}

// Takes mu_ then prune_mu_, the same order RequestPrune uses during Write. PruneLoop finishes any
// pending request before it honours prune_stop_, so the join waits for that pass too.
void RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (pruner_.joinable()) {
    {
      std::lock_guard prune_lock(prune_mu_);
      prune_stop_ = true;
    }
    prune_cv_.notify_one();
    pruner_.join();
  }
}

std::string RotatingFileWriter::RotatedName(const std::string& path, TimePoint t) {
  const PathParts parts = SplitPath(path);
  return fmt::format("{}{}-{}{}", parts.dir, parts.prefix, FormatStamp(t), parts.ext);
}

// For path "server.log", a match must be exactly 6 + 1 + 23 + 4 = 34 characters long, start with
// "server-" and end with ".log". Its middle 23 characters must also parse as a stamp, so other
// files sharing the prefix are left alone.
std::optional<TimePoint> RotatingFileWriter::StampOf(const std::string& path,
                                                     std::string_view name) {
  const PathParts parts = SplitPath(path);
  if (name.size() != parts.prefix.size() + 1 + kStampLength + parts.ext.size() ||
      !name.starts_with(parts.prefix + "-") || !name.ends_with(parts.ext)) {
    return std::nullopt;
  }
  return ParseStamp(name.substr(parts.prefix.size() + 1, kStampLength));
}

std::vector<std::string> RotatingFileWriter::SelectForRemoval(
    const std::string& path, const std::vector<std::string>& names, TimePoint now,
    const Options& options) {
  struct Rotated {
    TimePoint stamp;
    const std::string* name;
  };
  std::vector<Rotated> rotated;
  for (const std::string& name : names) {
    if (auto stamp = StampOf(path, name)) rotated.push_back({*stamp, &name});
  }
  // Newest first; equal stamps cannot occur for files we wrote, but order
  // them by name anyway so the choice never depends on listing order.
  std::ranges::sort(rotated, [](const Rotated& a, const Rotated& b) {
    return std::tie(b.stamp, *b.name) < std::tie(a.stamp, *a.name);
  });
  // Example: with max_backups 3 and five rotated files, the two oldest are doomed. Under the
  // default 720-hour max_age, any of the newest three stamped before now minus 720 hours is doomed
  // as well. Rotated holds pointers into names, valid only for this call.
  const size_t keep = options.max_backups > 0 ? static_cast<size_t>(options.max_backups)
                                              : std::numeric_limits<size_t>::max();
  const bool by_age = options.max_age.count() > 0;
  const TimePoint cutoff = now - options.max_age;
  std::vector<std::string> doomed;
  for (size_t i = 0; i < rotated.size(); ++i) {
    if (i >= keep || (by_age && rotated[i].stamp < cutoff)) doomed.push_back(*rotated[i].name);
  }
  return doomed;
}

TimePoint RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Opens without O_CREAT. A file missing at stat time is made by CreateFresh instead, and an
// existing file that the incoming line would overflow is rotated rather than appended to.
Status RotatingFileWriter::Open(uint64_t incoming) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return CreateFresh();
    return Fail("stat {}: {}", path_, std::strerror(errno));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size + incoming > options_.max_bytes) return Rotate();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path_, std::strerror(errno));
  fd_ = fd;
  size_ = size;
  RequestPrune();
  return {};
}

Status RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  TimePoint stamp = Now();
  std::string target = RotatedName(path_, stamp);
  // Each collision moves the stamp forward 1 ms. After 1000 tries rotation fails with fd_ closed,
  // so the next Write goes through Open and tries again.
  for (int tries = 0; Exists(target); ++tries) {
    if (tries == 1000) return Fail("rotate {}: no free name near {}", path_, target);
    stamp += milliseconds(1);
    target = RotatedName(path_, stamp);
  }
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return Fail("rename {} to {}: {}", path_, target, std::strerror(errno));
  }
  return CreateFresh();
}

Status RotatingFileWriter::CreateFresh() {
  if (auto s = MakeDirs(std::filesystem::path(path_).parent_path().string()); !s) return s;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open {}: {}", path_, std::strerror(errno));
  fd_ = fd;
  size_ = 0;
  RequestPrune();
  return {};
}

// Runs with mu_ held. Clearing prune_stop_ lets a writer reopened after Close start a new pruner.
// If a thread is already running, the request only overwrites prune_now_, so several requests made
// before it wakes collapse into one pass.
void RotatingFileWriter::RequestPrune() {
  const TimePoint now = Now();
  {
    std::lock_guard lock(prune_mu_);
    prune_pending_ = true;
    prune_now_ = now;
    prune_stop_ = false;
  }
  if (pruner_.joinable()) {
    prune_cv_.notify_one();
    return;
  }
  try {
    pruner_ = std::thread(&RotatingFileWriter::PruneLoop, this);
  } catch (const std::system_error&) {
    // No thread to be had: prune inline rather than let old files pile up.
    {
      std::lock_guard lock(prune_mu_);
      prune_pending_ = false;
    }
    Prune(now);
  }
}

// Prune runs with prune_mu_ released, so RequestPrune never waits on directory work. A request
// that arrives meanwhile sets prune_pending_ again and causes one more pass.
void RotatingFileWriter::PruneLoop() {
  std::unique_lock lock(prune_mu_);
  for (;;) {
    prune_cv_.wait(lock, [this] { return prune_pending_ || prune_stop_; });
    if (!prune_pending_) return;
    prune_pending_ = false;
    const TimePoint now = prune_now_;
    lock.unlock();
    Prune(now);
    lock.lock();
  }
}

// Pruning is best effort. An error listing the directory ends the scan silently, an entry whose
// type cannot be read is still offered, and unlink failures are ignored. dir ends in '/', so dir +
// name is the full path.
void RotatingFileWriter::Prune(TimePoint now) const {
  std::string dir = SplitPath(path_).dir;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : SelectForRemoval(path_, names, now, options_)) {
    ::unlink((dir + name).c_str());
  }
}

}  // namespace norvalith::logger
