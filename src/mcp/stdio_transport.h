// MCP over newline-delimited JSON on a pair of file descriptors.
#pragma once

#include <stop_token>

#include "common/error.h"
#include "mcp/server.h"

namespace norvalith::mcp {

struct StdioOptions {
  int in_fd = 0;
  int out_fd = 1;
  size_t max_message_bytes = 32 * 1024 * 1024;
  size_t max_concurrent_calls = 64;  // the reader waits when this many run
};

// Serves `server` until the input ends (returns success once every running
// call has answered) or `stop` is requested (returns the error
// "context canceled" at once). Tool calls run on their own threads, so the
// reader keeps answering other messages while one is slow; answers are
// written one whole line at a time.
Status RunStdio(Server& server, std::stop_token stop, StdioOptions options = {});

}  // namespace norvalith::mcp
