// Response bodies of the relay and the marketplace, through the real clients:
// a responder thread on a loopback port answers each request with the fuzzed
// status and body. Byte 0 picks the status, byte 1 the call, the rest is the
// body. Every answer must end as a value or an error of a known kind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"

using namespace norvalith;

namespace {

constexpr long kStatuses[] = {200, 200, 200, 201, 204, 400, 404, 500, 503};

std::mutex reply_mu;
std::string reply_text;

// Reads the request head and body (by Content-Length) so the client never
// sees a reset, then answers with the prepared reply and closes.
void Serve(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t length = 0;
        for (const char* h : {"Content-Length: ", "content-length: "}) {
          if (size_t p = in.find(h); p != std::string::npos && p < end) length = std::stoul(in.substr(p + std::strlen(h)));
        }
        want = end + 4 + length;
      }
    }
    std::string out;
    {
      std::lock_guard lock(reply_mu);
      out = reply_text;
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

std::string StartResponder() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread(Serve, s).detach();
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Callers decide retry, fail-open or fail-closed by the kind, so every
// failure of a remote call must carry one.
void CheckKind(const Error& e) {
  if (e.kind() == RemoteKind::kNone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    fuzz::QuietLogs();
    return StartResponder();
  }();
  static const relay::Client relay(base, std::chrono::seconds(5));
  static const mart::Client mart(base, std::chrono::seconds(5));
  if (size < 2) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const auto body = fuzz::AsText(data + 2, size - 2);
  {
    std::lock_guard lock(reply_mu);
    reply_text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  switch (data[1] % 9) {
    case 0: if (auto r = relay.PostBind({"04ab", "n"}); !r) CheckKind(r.error()); break;
    case 1: if (auto r = relay.PostClaim({"3045", "n", "1767225600"}); !r) CheckKind(r.error()); break;
    case 2: if (auto r = relay.GetVCStatus("urn:uuid:vc-1"); !r) CheckKind(r.error()); break;
    case 3: if (auto r = mart.AgentRegister({}); !r) CheckKind(r.error()); break;
    case 4: if (auto r = mart.AgentUpdate("P-1", {}); !r) CheckKind(r.error()); break;
    case 5: if (auto r = mart.AgentDelist("P-1", {}); !r) CheckKind(r.error()); break;
    case 6: if (auto r = mart.AgentList("P-1", {}); !r) CheckKind(r.error()); break;
    case 7: if (auto r = mart.SearchProducts({}); r) (void)r->ToJSON(); else CheckKind(r.error()); break;
    default: if (auto r = mart.ProductDetail("P-1", {}); r) (void)r->ToJSON(); else CheckKind(r.error()); break;
  }
  return 0;
}
