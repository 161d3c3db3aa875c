/*
 * Converts a pending link request to and from its stored JSON text. Encoding writes all four
 * members. Parsing goes through ParseJSON and reads each member with a helper. The helper leaves
 * the field untouched when the member is absent or null, and fails on a wrong type.
 */
#include "storage/pending_request.h"

#include <limits>

#include "common/json.h"
#include "storage/json_parse.h"

namespace norvalith::storage {
namespace {

Status ReadString(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail("member \"{}\" is not a string", key);
  out = it->get<std::string>();
  return {};
}

Status ReadInt64(const nlohmann::json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Unsigned values are accepted only up to the int64 maximum, so 9223372036854775808 is rejected
  // here instead of reaching the conversion to a signed value.
  const bool fits = it->is_number_integer() &&
                    (!it->is_number_unsigned() ||
                     it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) return Fail("member \"{}\" is not a 64-bit integer", key);
  out = it->get<std::int64_t>();
  return {};
}

}  // namespace

std::string EncodePendingRequest(const PendingRequest& request) {
  json::Record record;
  record["nonce"] = request.nonce;
  record["agentID"] = request.agentID;
  record["agentPubkey"] = request.agentPubkey;
  record["expiresAt"] = request.expiresAt;
  return json::Encode(record);
}

Result<PendingRequest> ParsePendingRequest(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return Fail("not a JSON object");
  PendingRequest request;
  // Each read runs only while the previous ones succeeded, so the error returned names the first
  // bad member in this order.
  Status ok = ReadString(*parsed, "nonce", request.nonce);
  if (ok) ok = ReadString(*parsed, "agentID", request.agentID);
  if (ok) ok = ReadString(*parsed, "agentPubkey", request.agentPubkey);
  if (ok) ok = ReadInt64(*parsed, "expiresAt", request.expiresAt);
  if (!ok) return std::unexpected(ok.error());
  return request;
}

}  // namespace norvalith::storage
