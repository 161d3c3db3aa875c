// Raw bytes as a stdio client would send them: newline framing, over-long
// lines, blank lines and any JSON-RPC message, into a server with the local
// tools. Every line must be answered or ignored; nothing may crash.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <stop_token>

#include "fuzz_support.h"
#include "mcp/stdio_transport.h"

using namespace norvalith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LocalTools* tools = [] {
    fuzz::QuietLogs();
    return new fuzz::LocalTools("fuzz-stdio-agent");
  }();
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  // The input fits a pipe's buffer (the engine's -max_len stays well below
  // 64 KiB), so it can be written whole before the transport reads it.
  if (size > 60 * 1024) return -1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  mcp::StdioOptions options;
  options.in_fd = fds[0];
  options.out_fd = sink;
  options.max_message_bytes = 2048;  // small, so the over-long path is reached
  std::stop_source never;
  (void)mcp::RunStdio(*tools->server, never.get_token(), options);
  ::close(fds[0]);
  return 0;
}
