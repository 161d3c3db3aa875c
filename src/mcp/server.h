// An MCP server: tools, prompts and the JSON-RPC methods around them. It owns
// no transport; transports feed it messages and write what it answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "mcp/log.h"
#include "mcp/schema.h"
#include "mcp/validator.h"

namespace norvalith::mcp {

// Protocol versions we speak, oldest first; the last is what we offer when a
// client asks for one we do not know.
inline constexpr std::string_view kSupportedProtocolVersions[] = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
bool IsSupportedProtocolVersion(std::string_view version);

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Implementation {
  std::string name;
  std::string version;
};

struct CallContext {
  std::stop_token stop;  // requested when the server is shutting down
};

struct TextContent {
  std::string text;
};

// A tool result: text contents, flagged when the call failed.
struct CallToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
};

// A tool as published: name, description and input schema, with the schema
// compiled once. Shared read-only by every server that offers the tool.
struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;
  std::shared_ptr<const SchemaValidator> validator;
};

// Builds a ToolSpec whose schema is derived from argument record R. Schema
// derivation cannot fail for a well-formed record, so a failure here is a
// programming error and aborts.
std::shared_ptr<const ToolSpec> MakeToolSpec(std::string name, std::string description,
                                             nlohmann::ordered_json input_schema);
template <ArgumentRecord R>
std::shared_ptr<const ToolSpec> MakeToolSpec(std::string name, std::string description) {
  return MakeToolSpec(std::move(name), std::move(description), DeriveSchema<R>());
}

// Receives arguments that already passed schema validation.
using RawToolHandler = std::function<CallToolResult(const CallContext&, const nlohmann::json& arguments)>;

template <ArgumentRecord R>
using ToolHandler = std::function<CallToolResult(const CallContext&, const R& arguments)>;

struct PromptMessage {
  std::string role;
  std::string text;
};

struct GetPromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

struct PromptSpec {
  std::string name;
  std::string description;
};

using PromptHandler = std::function<GetPromptResult(const CallContext&, const nlohmann::json& arguments)>;

// What to do with one incoming message.
struct Dispatch {
  // Text to write at once (a response or an error), if any.
  std::optional<std::string> reply;
  // Work that may take long (a tool call); run it anywhere and write what it
  // returns. Set only when `reply` is empty.
  std::function<std::string()> deferred;
};

struct ServerOptions {
  LogSink log;                       // protocol-layer records; may be empty
  std::string instructions;          // left out of initialize when empty
  bool assume_initialized = false;   // stateless HTTP: every request stands alone
};

class Server {
 public:
  Server(Implementation impl, ServerOptions options = {});

  void AddTool(std::shared_ptr<const ToolSpec> spec, RawToolHandler handler);

  template <ArgumentRecord R>
  void AddTool(std::shared_ptr<const ToolSpec> spec, ToolHandler<R> handler) {
    AddTool(std::move(spec), [h = std::move(handler)](const CallContext& ctx, const nlohmann::json& args) {
      auto decoded = DecodeArguments<R>(args);
      if (!decoded) return ErrorText("validating \"arguments\": " + decoded.error().message());
      return h(ctx, *decoded);
    });
  }

  void AddPrompt(PromptSpec spec, PromptHandler handler);

  // Classifies one raw message and either answers it or hands back the work.
  Dispatch Accept(std::string_view raw, const CallContext& ctx);

  // Handles one message to completion (convenience for tests and HTTP).
  std::optional<std::string> HandleMessage(std::string_view raw, const CallContext& ctx);

  // Keeps `owner` (what the handlers point into) alive as long as this server.
  void KeepAlive(std::shared_ptr<const void> owner) { owned_.push_back(std::move(owner)); }

  // Runs `fn` once, when the client confirms the session with
  // "notifications/initialized". Set before the server reads any message.
  void OnInitialized(std::function<void()> fn) { on_initialized_ = std::move(fn); }

  const Implementation& implementation() const { return impl_; }
  // The negotiated protocol version, empty before initialize.
  std::string protocol_version() const;
  size_t tool_count() const { return tools_.size(); }

  void Log(std::string message, std::vector<std::pair<std::string, std::string>> attributes = {}) const;

  static CallToolResult ErrorText(std::string text) { return {{{std::move(text)}}, true}; }

 private:
  struct Tool {
    std::shared_ptr<const ToolSpec> spec;
    RawToolHandler handler;
  };
  struct Prompt {
    PromptSpec spec;
    PromptHandler handler;
  };

  const Tool* FindTool(std::string_view name) const;
  const Prompt* FindPrompt(std::string_view name) const;

  nlohmann::ordered_json Initialize(const nlohmann::json& params);
  nlohmann::ordered_json ListTools() const;
  nlohmann::ordered_json ListPrompts() const;

  Implementation impl_;
  ServerOptions options_;
  std::vector<Tool> tools_;
  std::vector<Prompt> prompts_;
  std::vector<std::shared_ptr<const void>> owned_;
  std::function<void()> on_initialized_;
  std::once_flag initialized_once_;
  mutable std::mutex mu_;  // guards protocol_version_
  std::string protocol_version_;
};

// Encodes a tool result as the MCP "result" object.
nlohmann::ordered_json ToolResultJSON(const CallToolResult& result);

}  // namespace norvalith::mcp
