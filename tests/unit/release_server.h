// A release server on a free loopback port, for tests of the release check.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace norvalith::testing_support {

// Answers what the test sets.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/api/version/latest", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/version/latest"; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::atomic<int> hits_{0};
};

}  // namespace norvalith::testing_support
