// The streamable HTTP transport in its stateless, plain-JSON form: every POST
// carries one JSON-RPC message, is handled by a server made for that request
// alone, and is answered with one application/json body. Independent of the
// HTTP library, so the status rules are testable on their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/server.h"

namespace norvalith::mcp {

struct HttpRequest {
  std::string method;
  std::string path;
  // Every value of the header (any letter case), comma-joined; "" if absent.
  std::function<std::string(std::string_view name)> header;
  std::string body;
  // The connection arrived on a loopback address.
  bool on_loopback = false;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Makes the server for one request that passed the transport's checks.
using ServerFactory = std::function<std::unique_ptr<Server>(const HttpRequest&)>;

HttpResponse HandleStreamableHTTP(const HttpRequest& request, const ServerFactory& factory, const CallContext& ctx);

// A Host header naming this machine's loopback ("localhost", 127.x, [::1]),
// with or without a port.
bool IsLoopbackHost(std::string_view host);

}  // namespace norvalith::mcp
