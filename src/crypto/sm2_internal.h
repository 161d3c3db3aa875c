// Internal to crypto/ and its tests: SM2 encryption with a chosen ephemeral
// scalar, so published vectors can be reproduced byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/sm2.h"

namespace norvalith::crypto::internal {

// As SM2Encrypt, with k given as big-endian bytes (1 <= k <= n-1). Fails
// instead of retrying when this k yields an all-zero keystream.
Result<std::string> SM2EncryptWithK(const PublicKey& key, std::string_view plaintext, std::string_view k);

}  // namespace norvalith::crypto::internal
