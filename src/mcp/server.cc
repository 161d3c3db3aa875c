/*
 * Turns one raw JSON-RPC text into at most one reply for an MCP server that holds named tools and
 * prompts. Accept checks nesting, parses, and validates the envelope and id. It answers
 * initialize, ping, the two list methods and prompts/get at once, but returns tools/call as a
 * deferred closure. HandleMessage runs that closure immediately, and the HTTP transport turns a
 * missing reply into a 202. Initialize records the negotiated version under mu_, which
 * protocol_version() reads under the same lock; tools and prompts stay in registration order and
 * are found by linear name search.
 */
#include "mcp/server.h"

#include <cstdlib>

#include <fmt/format.h>

#include "common/json.h"

namespace norvalith::mcp {
namespace {

using Out = nlohmann::ordered_json;

// Deeper input than this is refused before parsing: the parser recurses, and
// no real MCP message comes close.
constexpr int kMaxNesting = 256;

// Counts open brackets outside string literals so that excessive depth is refused before the
// recursive parser sees it; brackets inside strings, as in "[[[", do not count, and unbalanced
// input is left for the parser to reject.
bool NestingTooDeep(std::string_view raw) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With kMaxNesting at 256, the 257th unclosed bracket makes this return true.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') --depth;
  }
  return false;
}

// ordered_json keeps insertion order, so every message starts with jsonrpc and id, followed by the
// holder's members, which here are one result or one error.
std::string Envelope(const nlohmann::json& id, Out body_key_value_pair_holder) {
  Out msg = {{"jsonrpc", "2.0"}, {"id", id}};
  for (auto it = body_key_value_pair_holder.begin(); it != body_key_value_pair_holder.end(); ++it) {
    msg[it.key()] = it.value();
  }
  return json::Encode(msg);
}

std::string ResultMessage(const nlohmann::json& id, Out result) {
  return Envelope(id, Out{{"result", std::move(result)}});
}

std::string ErrorMessage(const nlohmann::json& id, int code, std::string message) {
  // The message can contain text from the request, such as a tool name or parser output, so it
  // goes through ValidUTF8 before encoding.
  return Envelope(id, Out{{"error", Out{{"code", code}, {"message", json::ValidUTF8(message)}}}});
}

// The params member as an object; absent and null count as empty.
Result<nlohmann::json> ParamsObject(const nlohmann::json& msg) {
  auto it = msg.find("params");
  // Example: "params": null and a missing params both yield {}, while "params": [1] fails.
  if (it == msg.end() || it->is_null()) return nlohmann::json::object();
  if (!it->is_object()) return Fail("params must be an object");
  return *it;
}

}  // namespace

bool IsSupportedProtocolVersion(std::string_view version) {
  for (auto v : kSupportedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

std::shared_ptr<const ToolSpec> MakeToolSpec(std::string name, std::string description,
                                             nlohmann::ordered_json input_schema) {
  // The schema is compiled once here; a schema that fails to compile prints its error and aborts
  // the process, so every returned spec has a validator.
  auto validator = SchemaValidator::Compile(input_schema);
  if (!validator) {
    fmt::print(stderr, "tool {}: {}\n", name, validator.error().message());
    std::abort();
  }
  auto spec = std::make_shared<ToolSpec>();
  spec->name = std::move(name);
  spec->description = std::move(description);
  spec->input_schema = std::move(input_schema);
  spec->validator = std::move(*validator);
  return spec;
}

nlohmann::ordered_json ToolResultJSON(const CallToolResult& result) {
  Out content = Out::array();
  for (const auto& c : result.content) {
    content.push_back(Out{{"type", "text"}, {"text", json::ValidUTF8(c.text)}});
  }
  Out out = {{"content", std::move(content)}};
  // isError appears only when set, so a successful result carries just content.
  if (result.is_error) out["isError"] = true;
  return out;
}

Server::Server(Implementation impl, ServerOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {
  // assume_initialized presets the version that protocol_version() reports before, or without, an
  // initialize request.
  if (options_.assume_initialized) protocol_version_ = "2025-03-26";
}

void Server::AddTool(std::shared_ptr<const ToolSpec> spec, RawToolHandler handler) {
  for (auto& t : tools_) {
    if (t.spec->name == spec->name) {  // a later registration replaces
      // The replacement keeps the original position, so tools/list order follows first
      // registration.
      t = Tool{std::move(spec), std::move(handler)};
      return;
    }
  }
  tools_.push_back(Tool{std::move(spec), std::move(handler)});
}

void Server::AddPrompt(PromptSpec spec, PromptHandler handler) {
  for (auto& p : prompts_) {
    // Same rule as AddTool: a prompt with an existing name is replaced in place.
    if (p.spec.name == spec.name) {
      p = Prompt{std::move(spec), std::move(handler)};
      return;
    }
  }
  prompts_.push_back(Prompt{std::move(spec), std::move(handler)});
}

std::string Server::protocol_version() const {
  // Locked because Initialize writes protocol_version_ under mu_.
  std::lock_guard lock(mu_);
  return protocol_version_;
}

void Server::Log(std::string message, std::vector<std::pair<std::string, std::string>> attributes) const {
  // With no sink configured, log records are dropped.
  if (options_.log) options_.log(LogRecord{std::move(message), std::move(attributes)});
}

// The returned pointer points into tools_, so it becomes invalid if a later AddTool grows the
// vector; the tools/call closure holds such a pointer.
const Server::Tool* Server::FindTool(std::string_view name) const {
  for (const auto& t : tools_) {
    if (t.spec->name == name) return &t;
  }
  return nullptr;
}

const Server::Prompt* Server::FindPrompt(std::string_view name) const {
  for (const auto& p : prompts_) {
    if (p.spec.name == name) return &p;
  }
  return nullptr;
}

nlohmann::ordered_json Server::Initialize(const nlohmann::json& params) {
  // A missing, non-string or unsupported protocolVersion falls back to kLatestProtocolVersion
  // instead of failing.
  std::string version(kLatestProtocolVersion);
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string() &&
                                                IsSupportedProtocolVersion(it->get<std::string>())) {
    version = it->get<std::string>();
  }
  {
    std::lock_guard lock(mu_);
    protocol_version_ = version;
  }
  Out capabilities = Out::object();
  capabilities["prompts"] = Out{{"listChanged", true}};
  capabilities["tools"] = Out{{"listChanged", true}};
  Out result = {{"protocolVersion", version},
                {"capabilities", std::move(capabilities)},
                {"serverInfo", Out{{"name", impl_.name}, {"version", impl_.version}}}};
  // instructions are sent only when non-empty.
  if (!options_.instructions.empty()) result["instructions"] = options_.instructions;
  std::string client = "unknown";
  if (auto ci = params.find("clientInfo"); ci != params.end() && ci->is_object()) {
    // A missing name or version becomes an empty string, so a client sending only name "x" is
    // logged as "x "; without clientInfo the log says unknown.
    client = fmt::format("{} {}", ci->value("name", ""), ci->value("version", ""));
  }
  Log("session initialized", {{"protocol", version}, {"client", client}});
  return result;
}

nlohmann::ordered_json Server::ListTools() const {
  Out tools = Out::array();
  for (const auto& t : tools_) {
    tools.push_back(Out{{"name", t.spec->name},
                        {"description", t.spec->description},
                        {"inputSchema", t.spec->input_schema}});
  }
  return Out{{"tools", std::move(tools)}};
}

nlohmann::ordered_json Server::ListPrompts() const {
  Out prompts = Out::array();
  for (const auto& p : prompts_) {
    Out entry = {{"name", p.spec.name}};
    if (!p.spec.description.empty()) entry["description"] = p.spec.description;
    prompts.push_back(std::move(entry));
  }
  return Out{{"prompts", std::move(prompts)}};
}

Dispatch Server::Accept(std::string_view raw, const CallContext& ctx) {
  const nlohmann::json null_id;
  // Errors found before the id is read carry a null id.
  if (NestingTooDeep(raw)) return {ErrorMessage(null_id, kParseError, "parse error: nesting too deep"), {}};
  nlohmann::json msg;
  try {
    // parse throws on malformed text; the exception text goes into the error message.
    msg = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return {ErrorMessage(null_id, kParseError, fmt::format("parse error: {}", e.what())), {}};
  }
  if (msg.is_array()) {
    return {ErrorMessage(null_id, kInvalidRequest, "invalid request: batches are not supported"), {}};
  }
  if (!msg.is_object()) return {ErrorMessage(null_id, kInvalidRequest, "invalid request: not an object"), {}};

  // The id, when it is usable, is echoed even on errors about the rest.
  nlohmann::json id;
  bool has_id = false;
  if (auto it = msg.find("id"); it != msg.end()) {
    // Only string and integer ids are kept; a null id is tolerated only on a message without
    // method, and any other id, for example 1.5 on a request, is refused with a null id.
    if (it->is_string() || it->is_number_integer()) {
      id = *it;
      has_id = true;
    } else if (!it->is_null() || msg.contains("method")) {
      return {ErrorMessage(null_id, kInvalidRequest, "invalid request: id must be a string or an integer"), {}};
    }
  }
  // Checked after the id so that this error can echo it.
  if (auto v = msg.find("jsonrpc"); v == msg.end() || *v != "2.0") {
    return {ErrorMessage(id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\""), {}};
  }
  auto m = msg.find("method");
  if (m == msg.end()) {
    // A response to a request of ours; we send none, so there is nothing to match.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return {};
    return {ErrorMessage(id, kInvalidRequest, "invalid request: missing method"), {}};
  }
  if (!m->is_string()) return {ErrorMessage(id, kInvalidRequest, "invalid request: method must be a string"), {}};
  const std::string method = m->get<std::string>();

  // params is computed first, but its error is reported only for requests; notifications ignore
  // malformed params.
  auto params = ParamsObject(msg);
  if (!has_id) {  // notifications: initialized, cancelled, progress... need no answer
    // call_once runs on_initialized_ at most once per Server, however often the notification
    // arrives.
    if (method == "notifications/initialized" && on_initialized_) std::call_once(initialized_once_, on_initialized_);
    return {};
  }
  if (!params) return {ErrorMessage(id, kInvalidParams, "invalid params: " + params.error().message()), {}};

  if (method == "initialize") return {ResultMessage(id, Initialize(*params)), {}};
  if (method == "ping") return {ResultMessage(id, Out::object()), {}};
  if (method == "tools/list") return {ResultMessage(id, ListTools()), {}};
  if (method == "prompts/list") return {ResultMessage(id, ListPrompts()), {}};

  if (method == "tools/call") {
    auto name = params->find("name");
    if (name == params->end() || !name->is_string()) {
      return {ErrorMessage(id, kInvalidParams, "invalid params: missing tool name"), {}};
    }
    const Tool* tool = FindTool(name->get<std::string>());
    if (!tool) return {ErrorMessage(id, kInvalidParams, fmt::format("unknown tool \"{}\"", name->get<std::string>())), {}};
    nlohmann::json arguments = nlohmann::json::object();
    if (auto a = params->find("arguments"); a != params->end() && !a->is_null()) arguments = *a;
    // A schema violation is answered as a tool result with isError set, not as a JSON-RPC error.
    if (auto valid = tool->spec->validator->Validate(arguments); !valid) {
      return {ResultMessage(id, ToolResultJSON(ErrorText("validating \"arguments\": " + valid.error().message()))), {}};
    }
    // tools/call is the only method whose work is deferred: the closure copies id, arguments and
    // ctx, and it calls the handler only when invoked, after Accept has returned.
    return {std::nullopt, [tool, id, arguments = std::move(arguments), ctx]() {
              CallToolResult result;
              try {
                result = tool->handler(ctx, arguments);
              } catch (const std::exception& e) {
                // Handlers return errors as results; this is the last guard.
                return ResultMessage(id, ToolResultJSON(ErrorText(fmt::format("internal error: {}", e.what()))));
              }
              return ResultMessage(id, ToolResultJSON(result));
            }};
  }

  if (method == "prompts/get") {
    auto name = params->find("name");
    if (name == params->end() || !name->is_string()) {
      return {ErrorMessage(id, kInvalidParams, "invalid params: missing prompt name"), {}};
    }
    const Prompt* prompt = FindPrompt(name->get<std::string>());
    if (!prompt) return {ErrorMessage(id, kInvalidParams, fmt::format("unknown prompt \"{}\"", name->get<std::string>())), {}};
    nlohmann::json arguments = nlohmann::json::object();
    // Unlike tools/call, non-object arguments are silently replaced by an empty object, and
    // nothing validates them.
    if (auto a = params->find("arguments"); a != params->end() && a->is_object()) arguments = *a;
    // The prompt handler runs inside Accept, and an exception from it is not caught here.
    GetPromptResult r = prompt->handler(ctx, arguments);
    Out messages = Out::array();
    for (const auto& pm : r.messages) {
      messages.push_back(Out{{"role", pm.role}, {"content", Out{{"type", "text"}, {"text", pm.text}}}});
    }
    Out result = Out::object();
    if (!r.description.empty()) result["description"] = r.description;
    result["messages"] = std::move(messages);
    return {ResultMessage(id, std::move(result)), {}};
  }

  return {ErrorMessage(id, kMethodNotFound, fmt::format("method not found: {}", method)), {}};
}

std::optional<std::string> Server::HandleMessage(std::string_view raw, const CallContext& ctx) {
  Dispatch d = Accept(raw, ctx);
  // A ready reply wins; otherwise the deferred tools/call runs now on this thread, and an empty
  // Dispatch, from a notification or a response, gives nullopt, which the HTTP transport answers
  // with 202.
  if (d.reply) return d.reply;
  if (d.deferred) return d.deferred();
  return std::nullopt;
}

}  // namespace norvalith::mcp
