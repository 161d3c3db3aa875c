#include "app/log_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logger/logger.h"

namespace norvalith::app {
namespace {

// Everything the default logger writes to standard error while `fn` runs.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  char path[] = "/tmp/bridge-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

TEST(LogBridge, RecordsBecomeDebugLines) {
  const mcp::LogSink sink = slogHandler();
  const mcp::LogRecord record{"msg", {{"a", "1"}, {"b", "x"}}};

  logger::SetLevel(logger::Level::kInfo);
  EXPECT_EQ(CaptureStderr([&] { sink(record); }), "");

  logger::SetLevel(logger::Level::kDebug);
  const std::string out = CaptureStderr([&] { sink(record); });
  logger::SetLevel(logger::Level::kInfo);
  EXPECT_TRUE(out.ends_with(" [DEBUG] mcp: msg a=1 b=x\n")) << out;
}

}  // namespace
}  // namespace norvalith::app
