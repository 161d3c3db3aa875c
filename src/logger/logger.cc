/*
 * Formats and writes levelled log lines for the Logger declared in logger.h. LevelName and
 * ParseLevel convert between levels and their text. Every logging path takes the mutex, checks the
 * threshold and calls WriteLocked. WriteLocked stamps the line with local time to the microsecond,
 * writes all of it to the standard-error descriptor, then passes it to the rotating file if
 * AddFile installed one. Default builds one process-wide logger on first use.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "logger/quote.h"

namespace norvalith::logger {
namespace {

// Unicode white space, so padding pasted from anywhere is ignored.
constexpr std::string_view kSpaces[] = {
    " ",  "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000",
    "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

// Strips any listed space from either end and repeats until a pass removes nothing, so " \tinfo\n"
// becomes "info" however the padding is mixed.
std::string_view TrimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) s.remove_prefix(sp.size()), trimmed = true;
      if (s.ends_with(sp)) s.remove_suffix(sp.size()), trimmed = true;
    }
  }
  return s;
}

// Loops because write may accept only part of the data. EINTR retries; any other error returns
// false, possibly with part of the line already written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "";
}

// Only ASCII letters are lowered, and only after trimming, so "\tWARN " becomes "warn" and yields
// kWarn. The error message quotes the untrimmed input exactly as given.
Result<Level> ParseLevel(std::string_view text) {
  std::string lowered(TrimSpace(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo}, {"warn", Level::kWarn},
      {"error", Level::kError}};
  for (const auto& [name, level] : kNames) {
    if (lowered == name) return level;
  }
  return Fail("invalid log level {} (want: debug|info|warn|error)", QuoteGo(text));
}

Logger::Logger(Level threshold, int stderr_fd) : threshold_(threshold), stderr_fd_(stderr_fd) {}

Logger::~Logger() = default;

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  threshold_ = level;
}

Level Logger::level() const {
  std::lock_guard lock(mu_);
  return threshold_;
}

bool Logger::Enabled(Level level) const {
  std::lock_guard lock(mu_);
  return level >= threshold_;
}

// The writer is built before the lock is taken. The old file is closed under the lock, so no
// concurrent line can reach a writer that has been closed.
Status Logger::AddFile(const std::string& path, RotatingFileOptions options) {
  auto writer = std::make_unique<RotatingFileWriter>(path, std::move(options));
  std::lock_guard lock(mu_);
  if (file_) file_->Close();
  file_ = std::move(writer);
  return {};
}

void Logger::Log(Level level, std::string_view message) {
  std::lock_guard lock(mu_);
  if (level < threshold_) return;
  WriteLocked(level, message);
}

void Logger::Flush() { std::lock_guard lock(mu_); }

// micros is the remainder after flooring to whole seconds, so it stays below 1000000. For example,
// 09:05:03.042917 local time appears as "09:05:03.042917 [INFO] ..." after the date.
void Logger::WriteLocked(Level level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm lt{};
  localtime_r(&tt, &lt);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} [{}] {}",
                                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                                 lt.tm_min, lt.tm_sec, micros, LevelName(level), message);
  // A message that already ends its line gets no second break.
  if (!line.ends_with('\n')) line += '\n';
  // The file only gets what standard error got; its failures stay its own.
  if (!WriteAll(stderr_fd_, line)) return;
  if (file_) (void)file_->Write(line);
}

Logger& Default() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const logger = new Logger(Level::kInfo, STDERR_FILENO);
  return *logger;
}

void SetLevel(Level level) { Default().SetLevel(level); }

Status AddFile(const std::string& path) { return Default().AddFile(path); }

}  // namespace norvalith::logger
