// The forms the crypto tools exchange with their callers: the text forms of
// input data, the output forms of decrypted data, the signature object and
// the encrypted envelope that travel between agents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "crypto/sm2.h"
#include "tools/args.h"

namespace norvalith::tools {

// The bytes named by `data` in `format`: "" or "raw" (the text's own bytes),
// "hex" (either case) or "base64" (standard alphabet, padded or not). Error
// texts never quote the data itself, since they reach the log.
Result<std::string> decodeData(std::string_view data, std::string_view format);

struct EncodedData {
  std::string data;
  std::string format;  // the format actually used
};

// Decrypted bytes in `format`: "" (text when valid UTF-8, else Base64),
// "raw", "base64" or "hex".
Result<EncodedData> encodeDecrypted(std::string_view plaintext, std::string_view format);

// A signature object over `message` made now with `key`; `vc_status` is the
// signer's link state (empty inside an envelope).
Result<signOutput> makeSignOutput(const crypto::PrivateKey& key, std::string_view message, std::string vc_status,
                                  std::int64_t unix_now);

json::Record signOutputJSON(const signOutput& s);

struct encryptedEnvelope {
  std::string algorithm, encrypted_data, sender_public_key;
  signOutput sender_signature;
  std::string vc_status;
  // Set by parseEnvelope when "encrypted_data" was there, even empty: an
  // empty message encrypts to an empty text, which is not a missing one.
  bool has_encrypted_data = false;
};

json::Record envelopeJSON(const encryptedEnvelope& e);

// Reads an envelope from its JSON text. Unknown members are ignored and
// missing ones left empty; a member of the wrong type is an error.
Result<encryptedEnvelope> parseEnvelope(std::string_view text);

}  // namespace norvalith::tools
