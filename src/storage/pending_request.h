// The record of a link request that is waiting for the user's approval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::storage {

struct PendingRequest {
  std::string nonce;         // bind nonce sent to the relay
  std::string agentID;
  std::string agentPubkey;   // public-key text of the key being linked
  std::int64_t expiresAt = 0;  // Unix seconds

  bool operator==(const PendingRequest&) const = default;
};

// Compact JSON with the members in declaration order.
std::string EncodePendingRequest(const PendingRequest& request);

// Accepts a JSON object; unknown members are ignored, absent or null ones
// keep their zero value, a member of the wrong type is an error.
Result<PendingRequest> ParsePendingRequest(std::string_view text);

}  // namespace norvalith::storage
