// Client of the relay service: bind, claim and credential status. Every
// failure is one of three kinds (network, business, protocol), which decides
// whether callers retry, fail open or fail closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/http_client.h"

namespace norvalith::relay {

struct BindRequest {
  std::string publicKey;
  std::string nonce;
};

struct ClaimRequest {
  std::string signature;  // lowercase hex of the DER signature
  std::string nonce;
  std::string timestamp;  // Unix seconds as decimal text
};

struct BindResponse {
  std::int64_t ExpireTime = 0;
};

struct ClaimResponse {
  std::string EncryptedVC;
};

// The text of a relay failure, by kind.
Error NetworkError(const Error& cause);
Error ProtocolError(const Error& cause, std::string_view body);
Error BusinessError(std::int64_t code, const std::string& message);

// Escapes a credential ID as one URL path segment.
std::string EscapePathSegment(std::string_view id);

class Client {
 public:
  explicit Client(std::string base_url, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  Result<BindResponse> PostBind(const BindRequest& request) const;
  // None (and no error) while the credential is not ready.
  Result<std::optional<ClaimResponse>> PostClaim(const ClaimRequest& request) const;
  // The status integer (0 valid, 1 revoked); errors carry their kind.
  Result<std::int64_t> GetVCStatus(const std::string& vc_id) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  http::Client http_;
};

}  // namespace norvalith::relay
