// A release server for tests of the release check, over the shared test peer.
#pragma once

#include <string>

#include "test_http_server.h"

namespace norvalith::testing_support {

class ReleaseServer {
 public:
  void Answer(int status, std::string body) { server_.Answer(status, std::move(body)); }
  std::string URL() const { return server_.BaseURL() + "/api/version/latest"; }
  int hits() { return static_cast<int>(server_.seen().size()); }

 private:
  TestHTTPServer server_;
};

}  // namespace norvalith::testing_support
