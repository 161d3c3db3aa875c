// A small blocking HTTP client over libcurl: one easy handle per call, an
// overall time-out, and a cap on the response body.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace norvalith::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  size_t max_body_bytes = 10 * 1024 * 1024;
  // When set, a longer body is cut at the cap and the call still succeeds
  // (the caller then fails to decode it); otherwise the call fails.
  bool truncate_body = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(options) {}

  // Fails on no connection, time-out, a body over the cap or any other
  // transport failure; any HTTP status is a success here.
  Result<Response> Do(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace norvalith::http
