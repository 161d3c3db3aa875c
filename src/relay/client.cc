/*
 * Talks to the relay's HTTP JSON API. Each public call builds its URL and body, then Exchange
 * sends the request and turns the reply into an Envelope of code, message, optional data and raw
 * body. Along the way Exchange sorts failures into network, protocol or business errors, while
 * local faults of the HTTP client pass through unchanged. Each call then reads its field from the
 * data object with the member readers, which take an absent or null member as zero or empty text
 * and reject any other type.
 */
#include "relay/client.h"

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "logger/logger.h"

namespace norvalith::relay {
namespace {

// Passed to the HTTP client as its body limit, together with truncate_body in the constructor.
constexpr size_t kMaxBody = 10 * 1024 * 1024;
// Only the first 200 bytes of a response body go into the text of a protocol error.
constexpr size_t kBodyShown = 200;

// Per-call wrapping texts: send prefixes a transport failure and envelope prefixes a failure to
// decode the reply body.
struct CallTexts {
  const char* send;
  const char* read;
  const char* envelope;
};

struct Envelope {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // absent member: none
  // Raw response text, kept so protocol errors can quote it.
  std::string body;
};

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

// Absent or null reads as 0, so callers cannot tell a missing field from an explicit 0. A
// non-integer such as 1.5 or "1" is an error, and an unsigned value above INT64_MAX, such as 2^63,
// is rejected rather than wrapped.
Result<std::int64_t> IntMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return Fail("json: cannot unmarshal {} into field {} of type int", it->type_name(), name);
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Fail("json: number out of range for field {}", name);
  }
  return it->get<std::int64_t>();
}

// Absent or null reads as empty text; a number or an object is an error.
Result<std::string> StringMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail("json: cannot unmarshal {} into field {} of type string", it->type_name(), name);
  return it->get<std::string>();
}

// The data member as an object: absent is an error, null an empty object.
Result<nlohmann::json> DataObject(const Envelope& env) {
  // For example, {"code":0} fails here, while {"code":0,"data":null} yields {}, whose fields then
  // read as 0 or empty.
  if (!env.data) return Fail("unexpected end of JSON input");
  if (env.data->is_null()) return nlohmann::json::object();
  if (!env.data->is_object()) return Fail("json: cannot unmarshal {} into an object", env.data->type_name());
  return *env.data;
}

}  // namespace

// Tags the error as network kind and keeps the original as its cause.
Error NetworkError(const Error& cause) {
  Error e(fmt::format("relay network error: {}", cause.message()));
  return e.WithKind(RemoteKind::kNetwork).WithCause(cause);
}

// Tags the error as protocol kind; the message quotes at most kBodyShown bytes of the body.
Error ProtocolError(const Error& cause, std::string_view body) {
  Error e(fmt::format("relay protocol error: {} (body: {})", cause.message(), body.substr(0, kBodyShown)));
  return e.WithKind(RemoteKind::kProtocol).WithCause(cause);
}

// Carries the relay's own code and message through WithRemote, so callers can branch on them.
Error BusinessError(std::int64_t code, const std::string& message) {
  Error e(fmt::format("relay business error: code={} message={}", code, message));
  return e.WithKind(RemoteKind::kBusiness).WithRemote(code, message);
}

std::string EscapePathSegment(std::string_view id) { return PercentEncode(id, "-_.~:@&=+$"); }

// The response body limit and truncation are fixed here; only the timeout comes from the caller.
Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), http_(http::ClientOptions{timeout, kMaxBody, /*truncate_body=*/true}) {}

namespace {

// Steps shared by every call up to the decoded envelope.
Result<Envelope> Exchange(const http::Client& http, const std::string& method, const std::string& url,
                          const std::string& body, const CallTexts& texts) {
  if (method == "POST") {
    logger::Debug("relay request: POST {} body={}", url, body);
  } else {
    logger::Debug("relay request: GET {}", url);
  }
  http::Request req{.method = method, .url = url};
  if (method == "POST") {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
  }
  auto resp = http.Do(req);
  if (!resp) {
    logger::Error("relay request failed: {} {} err={}", method, url, resp.error());
    // A local fault is no outage of the relay, so it must not open the gate.
    if (resp.error().kind() == RemoteKind::kLocal) return std::unexpected(resp.error());
    // Any other transport failure is wrapped with the call's send text and counted as network.
    return std::unexpected(NetworkError(Error::Wrap(texts.send, resp.error())));
  }
  logger::Debug("relay response: {} {} status={} body={}", method, url, resp->status, resp->body);
  // For example, 503 becomes a network error and 404 a protocol error quoting the body; statuses
  // below 400 go on to body parsing.
  if (resp->status >= 500) return std::unexpected(NetworkError(Error(fmt::format("relay http {}", resp->status))));
  if (resp->status >= 400) {
    return std::unexpected(ProtocolError(Error(fmt::format("relay http {}", resp->status)), resp->body));
  }
  Envelope env;
  env.body = std::move(resp->body);
  auto doc = ParseJSON(env.body);
  // A body of literal null decodes as code 0 with an empty message, while any other non-object,
  // such as an array, becomes a protocol error.
  if (doc && !doc->is_object() && !doc->is_null()) doc = Fail("json: cannot unmarshal {} into an object", doc->type_name());
  Result<std::int64_t> code = doc ? (doc->is_null() ? Result<std::int64_t>(0) : IntMember(*doc, "code"))
                                  : Result<std::int64_t>(std::unexpected(doc.error()));
  // The message is read only after the code decoded and only from an object body.
  Result<std::string> message = code && !doc->is_null() ? StringMember(*doc, "message") : Result<std::string>("");
  if (!code || !message) {
    // Whichever field failed first supplies the cause.
    const Error& cause = !code ? code.error() : message.error();
    return std::unexpected(ProtocolError(Error::Wrap(texts.envelope, cause), env.body));
  }
  env.code = *code;
  env.message = *message;
  if (doc->is_object()) {
    // data is stored even when it is null, so DataObject can tell null apart from absent.
    if (auto d = doc->find("data"); d != doc->end()) env.data = *d;
  }
  return env;
}

}  // namespace

Result<BindResponse> Client::PostBind(const BindRequest& request) const {
  const std::string url = base_url_ + "/api/relay/bind";
  const std::string body = json::Encode(json::Record{{"publicKey", request.publicKey}, {"nonce", request.nonce}});
  auto env = Exchange(http_, "POST", url, body, {"post bind", "read bind response", "parse bind response"});
  if (!env) return std::unexpected(env.error());
  // Any nonzero code is a business error and carries the relay's code and message.
  if (env->code != 0) {
    logger::Warn("relay api error: POST {} code={} message={}", url, env->code, env->message);
    return std::unexpected(BusinessError(env->code, env->message));
  }
  auto data = DataObject(*env);
  Result<std::int64_t> expire = data ? IntMember(*data, "expireTime") : std::unexpected(data.error());
  if (!expire) return std::unexpected(ProtocolError(Error::Wrap("parse bind data", expire.error()), env->body));
  // An expireTime of 0, whether absent, null or explicit, is treated as missing.
  if (*expire == 0) return std::unexpected(ProtocolError(Error("bind response missing expireTime"), env->body));
  return BindResponse{*expire};
}

Result<std::optional<ClaimResponse>> Client::PostClaim(const ClaimRequest& request) const {
  const std::string url = base_url_ + "/api/relay/claim";
  const std::string body = json::Encode(
      json::Record{{"signature", request.signature}, {"nonce", request.nonce}, {"timestamp", request.timestamp}});
  auto env = Exchange(http_, "POST", url, body, {"post claim", "read claim response", "parse claim response"});
  if (!env) return std::unexpected(env.error());
  // For a claim, any nonzero code means the credential is not ready: an empty optional and no
  // error, unlike the other calls.
  if (env->code != 0) {
    logger::Debug("relay claim: POST {} vc not ready yet, code={} message={}", url, env->code, env->message);
    return std::optional<ClaimResponse>();
  }
  auto data = DataObject(*env);
  // An absent encryptedVc reads as an empty string and still succeeds.
  Result<std::string> vc = data ? StringMember(*data, "encryptedVc") : std::unexpected(data.error());
  if (!vc) return std::unexpected(ProtocolError(Error::Wrap("parse claim data", vc.error()), env->body));
  logger::Info("relay claim success: POST {} vcLen={}", url, vc->size());
  return std::optional<ClaimResponse>(ClaimResponse{std::move(*vc)});
}

Result<std::int64_t> Client::GetVCStatus(const std::string& vc_id) const {
  const std::string url = base_url_ + "/api/relay/vc/status/" + EscapePathSegment(vc_id);
  auto env = Exchange(http_, "GET", url, "", {"get vc status", "read vc status response", "parse vc status response"});
  if (!env) return std::unexpected(env.error());
  if (env->code != 0) {
    logger::Warn("relay api error: GET {} code={} message={}", url, env->code, env->message);
    return std::unexpected(BusinessError(env->code, env->message));
  }
  auto data = DataObject(*env);
  Result<std::int64_t> status = data ? IntMember(*data, "status") : std::unexpected(data.error());
  if (!status) return std::unexpected(ProtocolError(Error::Wrap("parse vc status data", status.error()), env->body));
  // The status is returned as decoded; its value is not checked here.
  return *status;
}

}  // namespace norvalith::relay
