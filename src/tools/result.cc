/*
 * Turns handler outcomes into tool results. Successes are logged at debug level and returned as
 * one JSON text with the error flag cleared. Failures are logged as warnings and wrapped as
 * {"error": message} with the flag set.
 */
#include "tools/result.h"

#include "logger/logger.h"

namespace norvalith::tools {

namespace {

mcp::CallToolResult Success(std::string_view label, std::string text) {
  // Decrypted data must never reach a log line.
  if (label != "crypto_decrypt") logger::Debug("{} ok: {}", label, text);
  return mcp::CallToolResult{{{std::move(text)}}, false};
}

}  // namespace

mcp::CallToolResult jsonResult(std::string_view label, const json::Record& value) {
  return Success(label, json::Encode(value));
}

mcp::CallToolResult jsonMapResult(std::string_view label, const json::Map& value) {
  return Success(label, json::Encode(value));
}

mcp::CallToolResult errorResult(std::string_view label, std::string_view message) {
  logger::Warn("{} failed: {}", label, message);
  // The message is placed inside a JSON record rather than returned as raw text, so callers always
  // receive parseable JSON.
  return mcp::CallToolResult{{{json::Encode(json::Record{{"error", std::string(message)}})}}, true};
}

}  // namespace norvalith::tools
