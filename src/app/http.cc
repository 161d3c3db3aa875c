#include "app/http.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "app/exit.h"
#include "app/flags.h"
#include "app/shared.h"
#include "app/signals.h"
#include "logger/logger.h"
#include "mcp/http_transport.h"

namespace norvalith::app {
namespace {

constexpr size_t kMaxBody = 10 * 1024 * 1024;
constexpr std::chrono::seconds kShutdownLimit{5};
// Enough workers that slow tool calls (a relay round trip, a link) from many
// agents do not queue behind each other; idle keep-alive connections hold one each.
constexpr size_t kWorkers = 128;
constexpr int kListenBacklog = 512;

// Requests being handled right now; shutdown waits for them, not for idle
// keep-alive connections.
class InFlight {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --count_;
    // Under the lock: once the waiter sees zero it may destroy this object,
    // so the notify must finish before it can look.
    cv_.notify_all();
  }
  bool WaitIdle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Sensitive string arguments of tool calls, by tool.
bool Sensitive(std::string_view tool, std::string_view argument) {
  return (tool == "crypto_encrypt" && argument == "data") || (tool == "crypto_sign" && argument == "data") ||
         (tool == "crypto_verify" && argument == "original_data");
}

std::string HeaderValues(const httplib::Request& req, std::string_view name) {
  const std::string key(name);
  std::string out;
  const size_t n = req.get_header_value_count(key);
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += req.get_header_value(key, i);
  }
  return out;
}

bool LoopbackIP(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Listens and serves until the serve loop fails or a signal asks to stop;
// then waits up to `limit` for running requests.
Status runHTTPServer(httplib::Server& server, const std::string& host, int port, InFlight& inflight,
                     std::chrono::seconds limit, const int* listen_fd) {
  SignalContext& sig = signalContext();
  if (!server.bind_to_port(host, port)) {
    const int err = errno;
    sig.cancel();
    return Fail("listen and serve: listen tcp {}:{}: {}", host, port, err ? std::strerror(err) : "cannot bind");
  }
  // The library listens with a backlog of 5, too short for a burst of
  // connections; listening again on the bound socket raises it.
  if (*listen_fd >= 0) ::listen(*listen_fd, kListenBacklog);
  logger::Info("listening on {}:{}", host, port);

  // Shared with the serve thread, which may outlive this function (it joins
  // the library's workers after a stop).
  struct Report {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> served;  // true when the serve loop ended cleanly
    bool stopping = false;
  };
  auto report = std::make_shared<Report>();
  std::thread([&server, report] {
    const bool ok = server.listen_after_bind();
    {
      std::lock_guard lock(report->mu);
      report->served = ok;
      report->cv.notify_all();
    }
  }).detach();
  std::stop_callback on_signal(sig.token(), [report] {
    std::lock_guard lock(report->mu);
    report->stopping = true;
    report->cv.notify_all();
  });

  std::unique_lock lock(report->mu);
  report->cv.wait(lock, [&] { return report->served.has_value() || report->stopping; });
  if (!report->stopping) {
    const bool ok = *report->served;
    lock.unlock();
    sig.cancel();
    return ok ? Status{} : Fail("listen and serve: serve failed");
  }
  lock.unlock();
  server.stop();
  if (!inflight.WaitIdle(limit)) {
    logger::Warn("http shutdown exceeded timeout ({}s): context deadline exceeded", limit.count());
    return Fail("shutdown: context deadline exceeded");
  }
  return {};
}

}  // namespace

bool IsLoopbackAddress(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return LoopbackIP(h);
}

std::string RedactForLog(std::string_view body) {
  auto msg = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!msg.is_object() || msg.value("method", "") != "tools/call") return std::string(body);
  auto params = msg.find("params");
  if (params == msg.end() || !params->is_object()) return std::string(body);
  const std::string tool = params->value("name", "");
  auto args = params->find("arguments");
  if (args == params->end() || !args->is_object()) return std::string(body);
  bool changed = false;
  for (auto& [name, value] : args->items()) {
    if (Sensitive(tool, name) && value.is_string()) {
      value = fmt::format("<{} bytes>", value.get_ref<const std::string&>().size());
      changed = true;
    }
  }
  return changed ? msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : std::string(body);
}

Result<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("read auth token file {}: {}", path, std::strerror(errno));
  std::string line;
  std::getline(in, line);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  line.erase(0, start);
  if (line.empty()) return Fail("auth token file {} is empty", path);
  return line;
}

bool BearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i])))
      return false;
  }
  const std::string_view given = authorization.substr(kScheme.size());
  // Equal-length digests, so the comparison time says nothing about the token.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

int runHTTP(const std::string& program, const std::vector<std::string>& args) {
  FlagSet flags(program + " http");
  std::string data_dir, log_level, host, token_file;
  std::int64_t port = 8080;
  flags.String(&data_dir, "data-dir", "", "data directory (default ~/.norvalith)");
  flags.Int(&port, "port", 8080, "HTTP listen port");
  flags.String(&log_level, "log-level", "info", "log level (debug|info|warn|error)");
  flags.String(&host, "host", "127.0.0.1",
               "listen address; any address other than loopback requires --auth-token-file");
  flags.String(&token_file, "auth-token-file", "",
               "file holding the bearer token every request must present (Authorization: Bearer <token>)");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      fmt::print(stderr, "{}", flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "{}\n{}", flags.error(), flags.Usage());
      return 2;
  }
  auto level = logger::ParseLevel(log_level);
  if (!level) {
    fmt::print(stderr, "{}\n", level.error());
    return 2;
  }
  logger::SetLevel(*level);
  if (port < 0 || port > 65535) {
    fmt::print(stderr, "invalid value \"{}\" for flag -port: out of range\n", port);
    return 2;
  }
  std::string token;
  if (!token_file.empty()) {
    auto read = ReadTokenFile(token_file);
    if (!read) {
      fmt::print(stderr, "{}\n", read.error());
      return 2;
    }
    token = std::move(*read);
  }
  if (!IsLoopbackAddress(host) && token.empty()) {
    // x-agent-id lets any caller act as any agent, so off this machine a
    // caller must prove it may talk to us at all.
    fmt::print(stderr,
               "refusing to listen on {}: it is not a loopback address, and without --auth-token-file any "
               "caller that reaches it could act as any agent\n",
               host);
    return 2;
  }

  logger::Info("mcp-server starting (http mode, port={})", port);
  // Background pollers may still use the shared services when this returns,
  // and nobody waits for them, so the services are never destroyed.
  SharedDeps* shared = initShared("", data_dir).release();
  startUpdateCheck(*shared);

  // What the request threads use. A request still running when this returns
  // (after a shutdown time-out) and the library's own threads keep using it
  // until the process ends, so it is never destroyed.
  struct Serving {
    std::string token;
    mcp::ServerFactory factory;
    InFlight inflight;
    httplib::Server server;
    int listen_fd = -1;
  };
  Serving& sv = *new Serving();
  sv.token = std::move(token);
  sv.factory = [shared](const mcp::HttpRequest& req) -> std::unique_ptr<mcp::Server> {
    std::string agent_id = req.header("x-agent-id");
    if (agent_id.empty()) agent_id = shared->Config.AgentID;
    if (agent_id.empty()) {
      mcp::ServerOptions options;
      options.assume_initialized = true;
      return std::make_unique<mcp::Server>(
          mcp::Implementation{std::string(build::kImplementationName), std::string(build::kVersion)},
          std::move(options));
    }
    PerRequest per = initPerRequest(*shared, agent_id, /*stateless=*/true);
    // The tool handlers point into the registry; it must live as long as the server.
    per.server->KeepAlive(std::shared_ptr<const tools::ToolRegistry>(std::move(per.registry)));
    return std::move(per.server);
  };

  httplib::Server& server = sv.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_read_timeout(30, 0);
  server.set_write_timeout(60, 0);
  server.set_keep_alive_timeout(120);
  server.set_payload_max_length(kMaxBody);
  // Answers go out as header and body writes; without this the body waits
  // for the client's delayed acknowledgement, some 40 ms per request.
  server.set_tcp_nodelay(true);
  // The library's default closes a keep-alive connection after 5 requests.
  server.set_keep_alive_max_count(1'000'000);
  server.set_socket_options([&sv](socket_t sock) {
    httplib::default_socket_options(sock);
    sv.listen_fd = sock;
  });
  const auto handle = [&sv](const httplib::Request& req, httplib::Response& res) {
    sv.inflight.Enter();
    struct Leave {
      InFlight& f;
      ~Leave() { f.Leave(); }
    } leave{sv.inflight};

    if (!sv.token.empty() && !BearerMatches(req.get_header_value("Authorization"), sv.token)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("Unauthorized\n", "text/plain; charset=utf-8");
      return;
    }
    if (logger::Default().Enabled(logger::Level::kDebug)) {
      logger::Debug("mcp raw request: agent={} {} {} body={}", req.get_header_value("x-agent-id"), req.method,
                    req.path, RedactForLog(req.body));
    }
    mcp::HttpRequest r{req.method, req.path,
                       [&req](std::string_view name) { return HeaderValues(req, name); }, req.body,
                       LoopbackIP(req.local_addr)};
    mcp::HttpResponse answer =
        mcp::HandleStreamableHTTP(r, sv.factory, mcp::CallContext{signalContext().token()});
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (!answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
  };
  // Every path and method reach the one handler, which answers what is not MCP.
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);

  if (auto st = runHTTPServer(server, host, static_cast<int>(port), sv.inflight, kShutdownLimit, &sv.listen_fd); !st) {
    logger::Error("http server exited: {}", st.error());
    return 1;
  }
  logger::Info("mcp-server stopped");
  return 0;
}

}  // namespace norvalith::app
