#include "mcp/http_transport.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "logger/quote.h"

namespace norvalith::mcp {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type without parameters, lower case.
std::string MediaType(std::string_view value) {
  return Lower(Trim(value.substr(0, value.find(';'))));
}

HttpResponse Text(int status, std::string message) {
  return HttpResponse{status, "text/plain; charset=utf-8", std::move(message) + "\n", {}};
}

HttpResponse MethodNotAllowed() {
  HttpResponse r = Text(405, "Method Not Allowed");
  r.headers.emplace_back("Allow", "POST");
  return r;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    return h.substr(1, close - 1) == "::1";
  }
  if (const size_t colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  if (h == "localhost") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  size_t start = 0;
  std::string first;
  while (start <= h.size()) {
    size_t dot = h.find('.', start);
    if (dot == std::string::npos) dot = h.size();
    const std::string part = h.substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, ::isdigit) || std::stoi(part) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    start = dot + 1;
  }
  return parts == 4 && first == "127";
}

HttpResponse HandleStreamableHTTP(const HttpRequest& req, const ServerFactory& factory, const CallContext& ctx) {
  // A page in a browser must not reach a loopback server through a name that
  // merely resolves to it (DNS rebinding).
  if (req.on_loopback) {
    const std::string host = req.header("Host");
    if (!IsLoopbackHost(host)) return Text(403, "Forbidden: invalid Host header " + logger::QuoteGo(host));
  }

  bool json_ok = false, stream_ok = false;
  const std::string accept = req.header("Accept");
  for (size_t start = 0; start <= accept.size();) {
    size_t comma = accept.find(',', start);
    if (comma == std::string::npos) comma = accept.size();
    const std::string type = MediaType(std::string_view(accept).substr(start, comma - start));
    if (type == "application/json" || type == "application/*") json_ok = true;
    if (type == "text/event-stream" || type == "text/*") stream_ok = true;
    if (type == "*/*") json_ok = stream_ok = true;
    start = comma + 1;
  }
  if (req.method == "GET") {
    if (!stream_ok) return Text(400, "Accept must contain 'text/event-stream' for GET requests");
  } else if (req.method != "DELETE" && !(json_ok && stream_ok)) {
    return Text(400, "Accept must contain both 'application/json' and 'text/event-stream'");
  }
  if (req.method == "DELETE" && req.header("Mcp-Session-Id").empty()) {
    return Text(400, "Bad Request: DELETE requires an Mcp-Session-Id header");
  }
  if (const std::string version = req.header("Mcp-Protocol-Version");
      !version.empty() && !IsSupportedProtocolVersion(version)) {
    std::string supported;
    for (auto v : kSupportedProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
    return Text(400, fmt::format("Bad Request: Unsupported protocol version (supported versions: {})", supported));
  }
  // Stateless: there is no stream to open and no session to end.
  if (req.method != "POST") return MethodNotAllowed();
  if (MediaType(req.header("Content-Type")) != "application/json") {
    return Text(415, "Content-Type must be 'application/json'");
  }

  std::unique_ptr<Server> server = factory(req);
  std::optional<std::string> reply = server->HandleMessage(req.body, ctx);
  if (!reply) return HttpResponse{202, "", "", {}};  // a notification or a response: nothing to answer
  // A body that is not JSON at all is the client's fault at the HTTP level too.
  const auto answer = nlohmann::json::parse(*reply, nullptr, false);
  const bool unparsable = answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
                          answer["error"].value("code", 0) == kParseError;
  // With its charset, as the plain-text answers have: the HTTP library
  // compresses answers typed exactly "application/json" for clients that
  // accept it, with brotli at its slowest setting (about 40 ms for tools/list).
  return HttpResponse{unparsable ? 400 : 200, "application/json; charset=utf-8", std::move(*reply), {}};
}

}  // namespace norvalith::mcp
