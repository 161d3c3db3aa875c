#include "logger/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "logger/quote.h"
#include "logger/rotating_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts how often it is formatted, to prove skipped lines cost no formatting.
struct Counted {
  static inline int formats = 0;
};

template <>
struct fmt::formatter<Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++Counted::formats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace norvalith::logger {
namespace {

using TimePoint = RotatingFileWriter::TimePoint;

constexpr char kStampedLine[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

using testing_support::List;
using testing_support::Mode;
using testing_support::TempDirTest;
const auto ReadFile = testing_support::ReadBytes;

// A Logger whose standard-error side is a file the test can read back.
class LoggerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    stderr_fd_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(stderr_fd_, 0);
  }
  void TearDown() override {
    ::close(stderr_fd_);
    TempDirTest::TearDown();
  }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

  int stderr_fd_ = -1;
};

TEST(QuoteGoTest, QuotesLikeGo) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"verbose", R"("verbose")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"d\xc3\xa9j\xc3\xa0 \xe2\x9c\x93 \xf0\x9f\x98\x80", "\"d\xc3\xa9j\xc3\xa0 \xe2\x9c\x93 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u00a0\u2028\ufeff")"},
      {"\xee\x80\x80\xf3\xb0\x80\x80", R"("\ue000\U000f0000")"},  // private use
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteGo(c.in), c.want) << c.want;
}

TEST(ParseLevelTest, AcceptsNamesInAnyCaseWithSurroundingSpace) {
  const struct {
    std::string in;
    Level want;
  } cases[] = {
      {"debug", Level::kDebug},   {"INFO", Level::kInfo},
      {" Warn ", Level::kWarn},   {"\tError\r\n", Level::kError},
      {"\xc2\xa0info\xe3\x80\x80", Level::kInfo},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    ASSERT_TRUE(got.has_value()) << QuoteGo(c.in);
    EXPECT_EQ(*got, c.want) << QuoteGo(c.in);
  }
}

TEST(ParseLevelTest, RejectsOtherTextQuotedAsGiven) {
  const struct {
    std::string in, quoted;
  } cases[] = {
      {"verbose", R"("verbose")"},
      {"", R"("")"},
      {" warning ", R"(" warning ")"},
      {"de bug", R"("de bug")"},
      {"inf\"o\n\x01", R"("inf\"o\n\x01")"},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.in);
    ASSERT_FALSE(got.has_value()) << c.quoted;
    EXPECT_EQ(got.error().message(),
              "invalid log level " + c.quoted + " (want: debug|info|warn|error)");
  }
}

TEST(LoggerDefaultTest, StartsAtInfo) { EXPECT_EQ(Default().level(), Level::kInfo); }

TEST_F(LoggerTest, WritesOnlyAtOrAboveThreshold) {
  const struct {
    Level threshold, level;
    bool written;
  } cases[] = {
      {Level::kInfo, Level::kInfo, true},    {Level::kInfo, Level::kDebug, false},
      {Level::kWarn, Level::kInfo, false},   {Level::kWarn, Level::kError, true},
      {Level::kError, Level::kWarn, false},  {Level::kDebug, Level::kDebug, true},
  };
  Logger log(Level::kInfo, stderr_fd_);
  std::string expected;
  for (const auto& c : cases) {
    log.SetLevel(c.threshold);
    EXPECT_EQ(log.Enabled(c.level), c.written);
    log.Log(c.level, fmt::format("t{} l{}", static_cast<int>(c.threshold), static_cast<int>(c.level)));
    if (c.written) {
      expected += fmt::format("[{}] t{} l{}\n", LevelName(c.level), static_cast<int>(c.threshold),
                              static_cast<int>(c.level));
    }
  }
  std::string got;
  for (const std::string& line : SplitLines(Stderr())) got += line.substr(27) + "\n";
  EXPECT_EQ(got, expected);
}

TEST_F(LoggerTest, FormatsArgumentsOnlyForWrittenLines) {
  Logger log(Level::kInfo, stderr_fd_);
  Counted::formats = 0;
  log.Debug("skipped {}", Counted{});
  EXPECT_EQ(Counted::formats, 0);
  log.Info("kept {}", Counted{});
  EXPECT_EQ(Counted::formats, 1);
  EXPECT_TRUE(Stderr().ends_with("[INFO] kept counted\n"));
}

TEST_F(LoggerTest, LineFormat) {
  Logger log(Level::kDebug, stderr_fd_);
  log.Warn("disk {}% full", 42);
  log.Error("{}", norvalith::Error("load vc: not found"));
  log.Debug("already ended\n");
  const std::regex want(std::string(kStampedLine) + R"(\[WARN\] disk 42% full\n)" +
                        kStampedLine + R"(\[ERROR\] load vc: not found\n)" + kStampedLine +
                        R"(\[DEBUG\] already ended\n)");
  EXPECT_TRUE(std::regex_match(Stderr(), want)) << Stderr();
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger log(Level::kInfo, stderr_fd_);
  log.AddFile((dir_ / "server.log").string());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Info("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  log.Flush();
  const std::regex line(std::string(kStampedLine) + R"(\[INFO\] thread \d line \d+ x{100})");
  const auto lines = SplitLines(Stderr());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(ReadFile(dir_ / "server.log"), Stderr());
}

TEST_F(LoggerTest, FansOutToTheLatestFile) {
  Logger log(Level::kInfo, stderr_fd_);
  const fs::path first = dir_ / "logs" / "nested" / "server.log";
  const fs::path second = dir_ / "other.log";
  log.Info("before any file");
  ASSERT_TRUE(log.AddFile(first.string()).has_value());
  EXPECT_FALSE(fs::exists(first));  // opened at the first line, not before
  log.Info("to first");
  ASSERT_TRUE(log.AddFile(second.string()).has_value());
  log.Info("to second");

  const auto lines = SplitLines(Stderr());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ReadFile(first), lines[1] + "\n");
  EXPECT_EQ(ReadFile(second), lines[2] + "\n");
  EXPECT_EQ(Mode(first), 0600u);
  EXPECT_EQ(Mode(first.parent_path()), 0755u);
  EXPECT_EQ(Mode(first.parent_path().parent_path()), 0755u);
}

TEST_F(LoggerTest, FileGetsNothingWhenStandardErrorFails) {
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  Logger log(Level::kInfo, read_only);
  log.AddFile((dir_ / "server.log").string());
  log.Info("lost");
  ::close(read_only);
  EXPECT_FALSE(fs::exists(dir_ / "server.log"));
}

TEST_F(LoggerTest, OverlongLineSkipsFileButReachesStandardError) {
  Logger log(Level::kInfo, stderr_fd_);
  RotatingFileOptions options;
  options.max_bytes = 64;
  log.AddFile((dir_ / "server.log").string(), options);
  log.Info("{}", std::string(64, 'x'));
  log.Info("short");
  const auto lines = SplitLines(Stderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(std::string(64, 'x')));
  EXPECT_EQ(ReadFile(dir_ / "server.log"), lines[1] + "\n");
}

TEST(RotatedNameTest, InsertsLocalStampBeforeExtension) {
  const TimePoint t = Local(2026, 7, 20, 5, 52, 55, 123);
  const struct {
    std::string path, want;
  } cases[] = {
      {"/var/log/server.log", "/var/log/server-2026-07-20T05-52-55.123.log"},
      {"/var/log/server", "/var/log/server-2026-07-20T05-52-55.123"},
      {"/var/log.d/server", "/var/log.d/server-2026-07-20T05-52-55.123"},
      {"logs/archive.tar.gz", "logs/archive.tar-2026-07-20T05-52-55.123.gz"},
      {"server.log", "server-2026-07-20T05-52-55.123.log"},
  };
  for (const auto& c : cases) {
    const std::string name = RotatingFileWriter::RotatedName(c.path, t);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(RotatingFileWriter::StampOf(c.path, BaseName(name)), t) << name;
  }
}

TEST(StampOfTest, IgnoresNamesThatAreNotRotationsOfThisLog) {
  for (const char* name : {
           "server.log",
           "server-2026-07-20T05-52-55.log",
           "server-2026-07-20T05-52-55.123.txt",
           "server-2026-07-20T05-52-55.123",
           "other-2026-07-20T05-52-55.123.log",
           "server-x2026-07-20T05-52-55.123.log",
           "server-2026-07-20 05-52-55.123.log",
           "server-2026-13-20T05-52-55.123.log",
           "server-2026-02-30T05-52-55.123.log",
           "server-2026-07-20T24-00-00.000.log",
       }) {
    EXPECT_FALSE(RotatingFileWriter::StampOf("/logs/server.log", name).has_value()) << name;
  }
}

TEST(SelectForRemovalTest, DropsBeyondCountAndAgeOnlyAmongRotations) {
  const std::string path = "/logs/server.log";
  const TimePoint now = Local(2026, 7, 20, 12, 0, 0);
  const auto rotated = [&](auto age) {
    return BaseName(RotatingFileWriter::RotatedName(path, now - age));
  };
  const std::vector<std::string> unrelated = {
      "server.log", "notes.txt", "other" + rotated(400h).substr(6),
      rotated(2000h).substr(0, 30) + ".txt"};
  struct Case {
    const char* what;
    int max_backups;
    std::chrono::hours max_age;
    std::vector<std::chrono::hours> ages;
    std::vector<std::chrono::hours> doomed;
  };
  const Case cases[] = {
      {"count", 3, 720h, {1h, 2h, 3h, 4h, 5h}, {4h, 5h}},
      {"age", 3, 720h, {24h, 719h, 721h, 960h}, {721h, 960h}},
      {"both", 2, 720h, {1h, 800h, 2h, 3h}, {3h, 800h}},
      {"unlimited", 0, 0h, {1h, 2h, 3h, 4h, 2400h}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = unrelated;
    for (auto age : c.ages) names.push_back(rotated(age));
    RotatingFileOptions options;
    options.max_backups = c.max_backups;
    options.max_age = c.max_age;
    auto got = RotatingFileWriter::SelectForRemoval(path, names, now, options);
    std::vector<std::string> want;
    for (auto age : c.doomed) want.push_back(rotated(age));
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << c.what;
  }
}

class RotatingFileTest : public TempDirTest {
 protected:
  // A clock that moves `step` forward on every reading.
  static std::function<TimePoint()> SteppingClock(TimePoint start, std::chrono::milliseconds step) {
    return [t = std::make_shared<TimePoint>(start), step] { return *t += step; };
  }
  std::string path() const { return (dir_ / "server.log").string(); }
  std::vector<std::string> Rotated() const {
    std::vector<std::string> names;
    for (const auto& n : List(dir_)) {
      if (RotatingFileWriter::StampOf(path(), n)) names.push_back(n);
    }
    return names;  // sorted by name, which is time order
  }
};

TEST_F(RotatingFileTest, CreatesFileOwnerOnlyAndParentsWith0755) {
  const fs::path file = dir_ / "a" / "b" / "server.log";
  RotatingFileWriter w(file.string());
  ASSERT_TRUE(w.Write("x\n").has_value());
  EXPECT_EQ(ReadFile(file), "x\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dir_ / "a"), 0755u);
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0755u);
}

TEST_F(RotatingFileTest, AppendsToExistingFile) {
  { std::ofstream(path()) << "earlier\n"; }
  RotatingFileWriter w(path());
  ASSERT_TRUE(w.Write("later\n").has_value());
  EXPECT_EQ(ReadFile(path()), "earlier\nlater\n");
}

TEST_F(RotatingFileTest, RotatesOnlyWhenLineWouldPassLimit) {
  RotatingFileOptions options;
  options.max_bytes = 100;
  RotatingFileWriter w(path(), options);
  const std::string a(49, 'a'), b(49, 'b'), c(49, 'c');
  ASSERT_TRUE(w.Write(a + "\n").has_value());
  ASSERT_TRUE(w.Write(b + "\n").has_value());  // exactly at the limit
  EXPECT_TRUE(Rotated().empty());
  ASSERT_TRUE(w.Write(c + "\n").has_value());
  w.Close();
  const auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / rotated[0]), a + "\n" + b + "\n");
  EXPECT_EQ(ReadFile(path()), c + "\n");
}

TEST_F(RotatingFileTest, RefusesLineLongerThanLimit) {
  RotatingFileOptions options;
  options.max_bytes = 16;
  RotatingFileWriter w(path(), options);
  EXPECT_FALSE(w.Write(std::string(17, 'x')).has_value());
  ASSERT_TRUE(w.Write(std::string(16, 'y')).has_value());
  EXPECT_EQ(ReadFile(path()), std::string(16, 'y'));
}

TEST_F(RotatingFileTest, KeepsLiveFileAndNewestThreeAfterManyRotations) {
  RotatingFileOptions options;
  options.max_bytes = 8;
  options.now = SteppingClock(Local(2026, 7, 20, 5, 0, 0), 1s);
  RotatingFileWriter w(path(), options);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.Write(fmt::format("line{:02}\n", i)).has_value());
  w.Close();  // waits for pruning
  const auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 3u);
  EXPECT_EQ(List(dir_).size(), 4u);
  EXPECT_EQ(ReadFile(dir_ / rotated[0]), "line08\n");
  EXPECT_EQ(ReadFile(dir_ / rotated[2]), "line10\n");
  EXPECT_EQ(ReadFile(path()), "line11\n");
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryFile) {
  const TimePoint frozen = Local(2026, 7, 20, 5, 52, 55, 999);
  RotatingFileOptions options;
  options.max_bytes = 8;
  options.max_backups = 0;
  options.now = [frozen] { return frozen; };
  RotatingFileWriter w(path(), options);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Write(fmt::format("line{:02}\n", i)).has_value());
  w.Close();
  std::string all;
  for (const auto& name : Rotated()) all += ReadFile(dir_ / name);
  EXPECT_EQ(all + ReadFile(path()), "line00\nline01\nline02\nline03\nline04\n");
  EXPECT_EQ(Rotated().front(), BaseName(RotatingFileWriter::RotatedName(path(), frozen)));
}

TEST_F(RotatingFileTest, PrunesOldRotationsByNameStampAndLeavesOtherFiles) {
  const TimePoint now = Local(2026, 7, 20, 12, 0, 0);
  const auto stamped = [&](const std::string& p, auto age) {
    return BaseName(RotatingFileWriter::RotatedName(p, now - age));
  };
  const std::vector<std::string> old = {stamped(path(), 31 * 24h), stamped(path(), 45 * 24h)};
  const std::vector<std::string> kept = {
      stamped(path(), 29 * 24h), stamped((dir_ / "server.txt").string(), 60 * 24h),
      stamped((dir_ / "other.log").string(), 60 * 24h), "notes.txt"};
  for (const auto& n : old) std::ofstream(dir_ / n) << "old\n";
  for (const auto& n : kept) std::ofstream(dir_ / n) << "keep\n";

  RotatingFileOptions options;
  options.now = [now] { return now; };
  RotatingFileWriter w(path(), options);
  ASSERT_TRUE(w.Write("x\n").has_value());  // the first open starts pruning
  w.Close();

  std::vector<std::string> want = kept;
  want.push_back("server.log");
  std::ranges::sort(want);
  EXPECT_EQ(List(dir_), want);
}

}  // namespace
}  // namespace norvalith::logger
