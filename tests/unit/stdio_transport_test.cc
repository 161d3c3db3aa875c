/*
 * Tests RunStdio, which serves an MCP Server over newline-delimited JSON-RPC on file descriptors.
 * A harness connects the server to two pipes and runs it on an async thread. Each test writes
 * requests into one pipe and reads replies line by line from the other. The tests check that a
 * ping can overtake a blocked tool call, that end of input waits for running calls, and that a
 * stop request ends the run with "context canceled". They also check the framing rules and that
 * large concurrent replies never interleave.
 */
#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <latch>
#include <thread>

namespace norvalith::mcp {
namespace {

struct Args {
  std::string text;
  static constexpr auto kFields = std::make_tuple(Required("text", &Args::text));
};

// A server on two pipes, run on its own thread.
class StdioHarness {
 public:
  // The server reads in_[0] and writes out_[1], and the test keeps in_[1] and out_[0]; O_CLOEXEC
  // stops the pipe ends leaking into child processes.
  explicit StdioHarness(StdioOptions options = {}) : server_({"n", "v"}) {
    EXPECT_EQ(pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out_, O_CLOEXEC), 0);
    options.in_fd = in_[0];
    options.out_fd = out_[1];
    options_ = options;
  }
  // Closing input first lets RunStdio see end of input and return, so the wait cannot hang, and
  // the descriptors are closed only after the run has ended.
  ~StdioHarness() {
    CloseInput();
    if (run_.valid()) run_.wait();
    for (int fd : {in_[0], out_[0], out_[1]}) close(fd);
  }

  Server& server() { return server_; }
  void Start() {
    // The stop_ token is handed in so that Stop can cancel the run from outside.
    run_ = std::async(std::launch::async, [this] { return RunStdio(server_, stop_.get_token(), options_); });
  }
  void Send(const std::string& data) { ASSERT_EQ(write(in_[1], data.data(), data.size()), (ssize_t)data.size()); }
  void CloseInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  void Stop() { stop_.request_stop(); }

  // The next whole line the server wrote; empty after 10 s (a hang).
  std::string ReadLine() {
    // Bytes after the first newline stay in pending_ for the next call, since one read may hold
    // several lines or only part of one.
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_[0], POLLIN, 0};
      // The poll timeout is 10 000 ms; a timeout or error returns an empty string, which makes
      // ReadJSON throw when it parses.
      if (poll(&p, 1, 10000) <= 0) return "";
      char buf[65536];
      ssize_t n = read(out_[0], buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  nlohmann::json ReadJSON() { return nlohmann::json::parse(ReadLine()); }

  Status Wait() { return run_.get(); }
  bool Finished() { return run_.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready; }

 private:
  Server server_;
  StdioOptions options_;
  int in_[2];
  int out_[2];
  std::stop_source stop_;
  std::future<Status> run_;
  std::string pending_;
};

// Builds one tools/call request whose only argument is text, ending in the newline the framing
// needs.
std::string CallLine(int id, const std::string& tool, const std::string& text) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", {{"text", text}}}}}}
             .dump() +
         "\n";
}

TEST(StdioTransport, PingIsAnsweredWhileACallIsRunning) {
  StdioHarness h;
  // The tool blocks on this latch, keeping request 1 in flight until the test releases it.
  std::latch release(1);
  h.server().AddTool<Args>(MakeToolSpec<Args>("slow", "s"), [&](const CallContext&, const Args& a) {
    release.wait();
    return CallToolResult{{{a.text}}, false};
  });
  h.Start();
  h.Send(CallLine(1, "slow", "done"));
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(h.ReadJSON()["id"], 2);  // the ping overtakes the blocked call
  release.count_down();
  auto call = h.ReadJSON();
  EXPECT_EQ(call["id"], 1);
  EXPECT_EQ(call["result"]["content"][0]["text"], "done");
  h.CloseInput();
  EXPECT_TRUE(h.Wait().has_value());
}

TEST(StdioTransport, EndOfInputWaitsForRunningCalls) {
  StdioHarness h;
  // entered shows the call is running before input closes, and release then lets it finish.
  std::latch entered(1), release(1);
  h.server().AddTool<Args>(MakeToolSpec<Args>("slow", "s"), [&](const CallContext&, const Args& a) {
    entered.count_down();
    release.wait();
    return CallToolResult{{{a.text}}, false};
  });
  h.Start();
  h.Send(CallLine(7, "slow", "late"));
  entered.wait();
  h.CloseInput();
  // Finished waits 50 ms, and the run must still be pending because a call is outstanding.
  EXPECT_FALSE(h.Finished());
  release.count_down();
  EXPECT_EQ(h.ReadJSON()["id"], 7);
  EXPECT_TRUE(h.Wait().has_value());
}

TEST(StdioTransport, StopEndsTheRunWithCancellation) {
  StdioHarness h;
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  EXPECT_EQ(h.ReadJSON()["id"], 1);
  h.Stop();
  auto r = h.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(StdioTransport, FramingToleratesSplitsCRLFBlankAndOversizedLines) {
  // With a 100-byte limit, a request split over two writes is joined and a CR before the LF is
  // dropped. Blank and all-space lines are ignored. A 201-byte line (150 + 1 + 50) is answered
  // with a parse error once it ends, and a last line without a newline is still handled at end of
  // input.
  StdioHarness h(StdioOptions{.max_message_bytes = 100});
  h.Start();
  h.Send(R"({"jsonrpc":"2.0",)");
  h.Send(R"("id":1,"method":"ping"})" "\r\n\n   \n");
  EXPECT_EQ(h.ReadJSON()["id"], 1);
  h.Send(std::string(150, ' ') + "x");  // over the limit before its line ends
  h.Send(std::string(50, 'y') + "\n");
  auto too_big = h.ReadJSON();
  EXPECT_EQ(too_big["error"]["code"], kParseError);
  h.Send("garbage\n");
  EXPECT_EQ(h.ReadJSON()["error"]["code"], kParseError);
  h.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");  // last line without a line break
  h.CloseInput();
  EXPECT_EQ(h.ReadJSON()["id"], 2);
  EXPECT_TRUE(h.Wait().has_value());
}

TEST(StdioTransport, ConcurrentAnswersAreWholeLines) {
  StdioHarness h;
  h.server().AddTool<Args>(MakeToolSpec<Args>("echo", "e"), [](const CallContext&, const Args& a) {
    return CallToolResult{{{a.text}}, false};
  });
  h.Start();
  // Each reply exceeds a pipe's buffer, so it is written in several chunks; interleaved chunks
  // would make a line fail to parse or carry the wrong text.
  const std::string big(200 * 1024, 'z');  // larger than a pipe's buffer
  for (int i = 0; i < 20; ++i) h.Send(CallLine(i, "echo", big));
  std::set<int> ids;
  for (int i = 0; i < 20; ++i) {
    auto r = h.ReadJSON();
    EXPECT_EQ(r["result"]["content"][0]["text"], big);
    ids.insert(r["id"].get<int>());
  }
  // Twenty distinct ids show that every request got exactly one reply, in whatever order they
  // arrived.
  EXPECT_EQ(ids.size(), 20u);
  h.CloseInput();
  EXPECT_TRUE(h.Wait().has_value());
}

}  // namespace
}  // namespace norvalith::mcp
