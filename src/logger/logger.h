// The process-wide levelled logger. Lines go to standard error (never
// standard output, which carries the protocol in stdio mode) and optionally
// also to a rotating log file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "logger/rotating_file.h"

namespace norvalith::logger {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN" or "ERROR"; empty for any other value.
std::string_view LevelName(Level level);

// Accepts debug|info|warn|error in any case, surrounding white space ignored.
Result<Level> ParseLevel(std::string_view text);

// Writes lines "YYYY/MM/DD HH:MM:SS.uuuuuu [LEVEL] message" in local time.
// Thread-safe: one mutex covers the threshold check and the writes, so lines
// never interleave. Nothing is buffered in user space.
class Logger {
 public:
  // `stderr_fd` is where standard-error output goes; it is not owned.
  explicit Logger(Level threshold = Level::kInfo, int stderr_fd = 2);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level);
  Level level() const;
  bool Enabled(Level level) const;

  // Also writes every line to a rotating file at `path`, replacing (and
  // closing) any earlier one. The file is opened at the first line, so this
  // never fails; a file that cannot be written just misses lines.
  Status AddFile(const std::string& path, RotatingFileOptions options = {});

  // Logs `message` as is if `level` reaches the threshold.
  void Log(Level level, std::string_view message);

  // Arguments are formatted only when the level reaches the threshold.
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) {
    Logf(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(fmt::format_string<Args...> format, Args&&... args) {
    Logf(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    Logf(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) {
    Logf(Level::kError, format, std::forward<Args>(args)...);
  }

  // Returns once every line logged before the call has been handed to the
  // kernel. Lines are written unbuffered, so this only waits for a write in
  // progress on another thread.
  void Flush();

 private:
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(mu_);
    if (level < threshold_) return;
    WriteLocked(level, fmt::format(format, std::forward<Args>(args)...));
  }

  void WriteLocked(Level level, std::string_view message);  // mu_ held

  mutable std::mutex mu_;
  Level threshold_;
  const int stderr_fd_;
  std::unique_ptr<RotatingFileWriter> file_;
};

// The process-wide logger: threshold info, standard error only until AddFile.
Logger& Default();

void SetLevel(Level level);
Status AddFile(const std::string& path);

template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  Default().Debug(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Default().Info(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Default().Warn(format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Default().Error(format, std::forward<Args>(args)...);
}

}  // namespace norvalith::logger
