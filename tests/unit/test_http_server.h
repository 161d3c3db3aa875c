// A real HTTP peer on a free loopback port for the remote-client tests: it
// answers every request with what the test set and records what it got.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvalith::testing_support {

class TestHTTPServer {
 public:
  struct Seen {
    std::string method, path, body, content_type;
    std::string target;  // the request target as sent, before any decoding
  };

  TestHTTPServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"), req.target});
        res.status = status_;
        // Not the bare "application/json": the library would compress every
        // answer for a client that accepts it, with brotli at its slowest.
        res.set_content(body_, "application/json; charset=utf-8");
        delay = delay_;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TestHTTPServer() {
    server_.stop();
    thread_.join();
  }

  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Drops what was recorded, for callers that send without end.
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
};

}  // namespace norvalith::testing_support
