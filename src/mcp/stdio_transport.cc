/*
 * Runs an MCP server over newline-delimited JSON on two descriptors. A single reader loop polls
 * the input and an eventfd that the stop callback signals, splits the bytes into lines and passes
 * each non-blank line to Server::Accept. Immediate replies are written on the reader thread.
 * Deferred tool calls run on detached threads that share a Session, which serializes writes and
 * counts running calls so the reader can cap concurrency and, at end of input, wait for them to
 * answer.
 */
#include "mcp/stdio_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace norvalith::mcp {
namespace {

// Shared between the reader and the call threads; outlives the reader when a
// stop abandons running calls.
struct Session {
  int out_fd;
  std::mutex write_mu;
  // Sticky: once one write fails, every later WriteLine returns at once without writing.
  bool write_failed = false;

  std::mutex calls_mu;
  std::condition_variable calls_cv;
  // Calls started and not yet answered; guarded by calls_mu, and each finishing call notifies
  // calls_cv.
  size_t running = 0;

  void WriteLine(const std::string& text) {
    // Holding write_mu for the whole loop keeps each line contiguous when several call threads
    // answer at the same time.
    std::lock_guard lock(write_mu);
    if (write_failed) return;
    std::string line = text;
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    // write may take fewer bytes than asked, so the loop advances by what was written until the
    // newline is out.
    while (left > 0) {
      ssize_t n = ::write(out_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failed = true;  // the client is gone; later answers are dropped
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

}  // namespace

Status RunStdio(Server& server, std::stop_token stop, StdioOptions options) {
  // Non-blocking eventfd that lets poll wake on stop; the stop callback adds 1 to its counter.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail("eventfd: {}", std::strerror(errno));
  // Kept in an optional so the callback can be destroyed before the eventfd is closed.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }));

  // Shared ownership lets detached call threads keep the Session alive after RunStdio returns.
  auto session = std::make_shared<Session>();
  session->out_fd = options.out_fd;
  const CallContext ctx{stop};
  server.Log("server run start");

  std::string buffer;
  bool discarding = false;  // inside an over-long line, skipping to its end
  char chunk[64 * 1024];
  Status result;

  const auto handle_line = [&](std::string_view line) {
    // Drops one trailing carriage return so CRLF input works; blank or whitespace-only lines get
    // no answer at all.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    Dispatch d = server.Accept(line, ctx);
    if (d.reply) {
      session->WriteLine(*d.reply);
      return;
    }
    if (!d.deferred) return;
    {
      std::unique_lock lock(session->calls_mu);
      // Blocks the reader while max_concurrent_calls calls run; with the default 64, the 65th call
      // waits until one of them finishes.
      session->calls_cv.wait(lock, [&] {
        return session->running < options.max_concurrent_calls || stop.stop_requested();
      });
      ++session->running;
    }
    std::thread([session, job = std::move(d.deferred)] {
      std::string answer = job();
      session->WriteLine(answer);
      std::lock_guard lock(session->calls_mu);
      --session->running;
      session->calls_cv.notify_all();
    }).detach();
  };

  for (;;) {
    if (stop.stop_requested()) {
      result = Fail("context canceled");
      break;
    }
    pollfd fds[2] = {{options.in_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Fail("poll: {}", std::strerror(errno));
      break;
    }
    // The eventfd is never drained, so once signalled it stays readable and the stop check at the
    // top ends the loop.
    if (fds[1].revents != 0) continue;  // stop requested; checked at the top
    ssize_t n = ::read(options.in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = Fail("read: {}", std::strerror(errno));
      break;
    }
    if (n == 0) {
      // Input ended without a final newline: the last partial line is still handled unless it was
      // being skipped as over-long.
      if (!discarding && !buffer.empty()) handle_line(buffer);
      buffer.clear();
      // End of input: let running calls answer before the session ends.
      std::unique_lock lock(session->calls_mu);
      session->calls_cv.wait(lock, [&] { return session->running == 0 || stop.stop_requested(); });
      if (stop.stop_requested()) result = Fail("context canceled");
      break;
    }
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      // No newline in this chunk, so the partial line is carried over to the next read.
      if (nl == std::string_view::npos) {
        if (!discarding) {
          buffer.append(data);
          // With the default 32 MiB limit, once one line's buffered bytes pass it, the error goes
          // out at once and the rest of that line, up to its newline, is skipped.
          if (buffer.size() > options.max_message_bytes) {
            session->WriteLine(
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: message too large"}})");
            buffer.clear();
            discarding = true;
          }
        }
        break;
      }
      if (discarding) {
        // This newline ends the over-long line; none of it is handled.
        discarding = false;
      } else {
        buffer.append(data.substr(0, nl));
        // This catches a line that crossed the limit only with its final piece.
        if (buffer.size() > options.max_message_bytes) {
          session->WriteLine(
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: message too large"}})");
        } else {
          handle_line(buffer);
        }
      }
      buffer.clear();
      data.remove_prefix(nl + 1);
    }
  }

  // A successful Status is logged as the text <nil>.
  server.Log("server run end", {{"error", result ? std::string("<nil>") : result.error().message()}});
  on_stop.reset();  // no wake-up may reach the descriptor once it is closed
  ::close(wake);
  return result;
}

}  // namespace norvalith::mcp
