// A log file that is moved aside with a time stamp in its name when it would
// grow past a size limit, with old moved-aside files pruned in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace norvalith::logger {

struct RotatingFileOptions {
  using TimePoint = std::chrono::system_clock::time_point;

  // Rotate before a write that would make the file larger than this.
  uint64_t max_bytes = 10 * 1024 * 1024;
  // Rotated files kept, newest first; 0 keeps all.
  int max_backups = 3;
  // Rotated files whose name stamp is older than this are deleted; 0 keeps all.
  std::chrono::hours max_age{30 * 24};
  // Source of the current time; empty means the system clock.
  std::function<TimePoint()> now;
};

// Appends lines to one file. Thread-safe. Nothing is buffered in user space,
// so a line is in the kernel once Write returns.
//
// Rotated names are `<base>-YYYY-MM-DDTHH-MM-SS.mmm<ext>` in local time. If a
// rotated file with the chosen stamp already exists (two rotations within one
// millisecond), the stamp is moved forward a millisecond at a time until the
// name is free, so no rotated file is ever overwritten and name order stays
// time order.
class RotatingFileWriter {
 public:
  using Options = RotatingFileOptions;
  using TimePoint = Options::TimePoint;

  // Nothing is touched on disk until the first Write.
  explicit RotatingFileWriter(std::string path, Options options = {});
  ~RotatingFileWriter();

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `line`, opening the file (mode 0600, parents 0755) or rotating
  // first as needed. A line longer than max_bytes is refused unwritten.
  Status Write(std::string_view line);

  // Closes the file and waits for pending pruning to finish. A later Write
  // opens the file again.
  void Close();

  // The name `path` is moved to when rotated at `t`.
  static std::string RotatedName(const std::string& path, TimePoint t);

  // The stamp of `name` (a bare file name) if it is a rotated file of `path`.
  static std::optional<TimePoint> StampOf(const std::string& path, std::string_view name);

  // Which of `names` (bare file names in the log's directory) pruning deletes
  // at `now`: rotated files of `path` beyond the newest max_backups, and those
  // stamped before now - max_age. Other names are never chosen.
  static std::vector<std::string> SelectForRemoval(const std::string& path,
                                                   const std::vector<std::string>& names,
                                                   TimePoint now, const Options& options);

 private:
  TimePoint Now() const;
  Status Open(uint64_t incoming);  // mu_ held
  Status Rotate();                 // mu_ held
  Status CreateFresh();            // mu_ held
  void RequestPrune();             // mu_ held
  void PruneLoop();
  void Prune(TimePoint now) const;

  const std::string path_;
  const Options options_;

  std::mutex mu_;  // guards fd_, size_ and the pruner's lifetime
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex prune_mu_;  // guards the pruning request below
  std::condition_variable prune_cv_;
  bool prune_pending_ = false;
  bool prune_stop_ = false;
  TimePoint prune_now_{};
  std::thread pruner_;
};

}  // namespace norvalith::logger
