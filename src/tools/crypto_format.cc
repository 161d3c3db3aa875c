/*
 * Converts between the crypto tools and their callers. It decodes input text in one of three
 * formats, encodes decrypted bytes, builds a signature object from a key, and turns signature
 * objects and envelopes into JSON and back. parseEnvelope reads the same member names that
 * envelopeJSON and signOutputJSON write, so an envelope made by encryption parses back field for
 * field.
 */
#include "tools/crypto_format.h"

#include "common/encoding.h"
#include "crypto/sm3.h"
#include "identity/vp_service.h"
#include "storage/json_parse.h"

namespace norvalith::tools {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character is checked before the length, so "0g1" reports offset 1 and "abc" reports odd
// length. Only offsets, never characters, appear in these errors.
Result<std::string> decodeHexData(std::string_view text) {
  // The shared decoder quotes the offending character; a character of data
  // that may be secret must not reach an error text.
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isHexDigit(text[i])) return Fail("invalid hex: non-hex character at offset {}", i);
  }
  if (text.size() % 2 != 0) return Fail("invalid hex: odd length");
  return HexDecode(text);
}

// Standard alphabet without padding: the padded decoder after restoring the
// padding, so both forms follow the same strict rules.
Result<std::string> decodeBase64Unpadded(std::string_view text) {
  // Text containing '=' reaches here only after the padded decoder refused it, and the error
  // points at its first '='.
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    return Fail("illegal base64 data at input byte {}", eq);
  }
  // A length of 4n+1 is never valid, since one leftover character holds only six bits. Two or
  // three leftover characters get two or one '=' below, e.g. "QQ" becomes "QQ==". A multiple of 4
  // gets none through the outer % 4.
  if (text.size() % 4 == 1) return Fail("illegal base64 data at input byte {}", text.size() - 1);
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return Base64Decode(padded);
}

// True when json::ValidUTF8 hands back the text unchanged.
bool validUTF8(std::string_view s) { return json::ValidUTF8(s) == s; }

// Absent and null members read as an empty string. `where` prefixes the name in errors, e.g.
// "member sender_signature.timestamp must be a string".
Result<std::string> stringMember(const nlohmann::json& obj, const char* name, std::string_view where) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail("member {}{} must be a string", where, name);
  return it->get<std::string>();
}

}  // namespace

Result<std::string> decodeData(std::string_view data, std::string_view format) {
  // An empty format is treated as raw: the bytes of the text as given.
  if (format.empty() || format == "raw") return std::string(data);
  if (format == "hex") return decodeHexData(data);
  if (format == "base64") {
    // The padded decoder is tried first. Only when it fails is the unpadded form tried, and that
    // path's error is the one reported.
    if (auto padded = Base64Decode(data)) return padded;
    auto unpadded = decodeBase64Unpadded(data);
    if (!unpadded) return Wrapf("invalid base64", unpadded.error());
    return unpadded;
  }
  return Fail("unsupported data_format: {} (valid: raw, base64, hex)", format);
}

Result<EncodedData> encodeDecrypted(std::string_view plaintext, std::string_view format) {
  if (format.empty()) {
    if (validUTF8(plaintext)) return EncodedData{std::string(plaintext), "raw"};
    return EncodedData{Base64Encode(plaintext), "base64"};
  }
  if (format == "raw") return EncodedData{std::string(plaintext), "raw"};
  if (format == "base64") return EncodedData{Base64Encode(plaintext), "base64"};
  if (format == "hex") return EncodedData{HexEncode(plaintext), "hex"};
  return Fail("unsupported output_format: {} (valid: raw, base64, hex)", format);
}

Result<signOutput> makeSignOutput(const crypto::PrivateKey& key, std::string_view message, std::string vc_status,
                                  std::int64_t unix_now) {
  // The signature bytes are Base64-encoded into signature_value. data_hash is the hex SM3 hash of
  // the same message, which crypto_verify compares before checking the signature.
  auto der = crypto::SM2Sign(key, message);
  if (!der) return Fail(der.error());
  signOutput s;
  s.algorithm = "SM2";
  s.signer_public_key = crypto::PubkeyToHex(key.Public());
  s.data_hash = HexEncode(crypto::SM3Hash(message));
  s.hash_algorithm = "SM3";
  s.signature_value = Base64Encode(*der);
  s.timestamp = identity::FormatRFC3339UTC(unix_now);
  s.time_source = "local";
  s.vc_status = std::move(vc_status);
  return s;
}

json::Record signOutputJSON(const signOutput& s) {
  return {{"algorithm", s.algorithm},
          {"signer_public_key", s.signer_public_key},
          {"data_hash", s.data_hash},
          {"hash_algorithm", s.hash_algorithm},
          {"signature_value", s.signature_value},
          {"timestamp", s.timestamp},
          {"time_source", s.time_source},
          {"vc_status", s.vc_status}};
}

json::Record envelopeJSON(const encryptedEnvelope& e) {
  return {{"algorithm", e.algorithm},
          {"encrypted_data", e.encrypted_data},
          {"sender_public_key", e.sender_public_key},
          {"sender_signature", signOutputJSON(e.sender_signature)},
          {"vc_status", e.vc_status}};
}

Result<encryptedEnvelope> parseEnvelope(std::string_view text) {
  auto doc = storage::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  encryptedEnvelope e;
  // A JSON null reads as an empty envelope with has_encrypted_data false.
  if (doc->is_null()) return e;
  if (!doc->is_object()) return Fail("envelope must be a JSON object");

  struct Field {
    const char* name;
    std::string* target;
  };
  // The four top-level strings are written through pointers to their targets; the first bad member
  // stops the parse.
  for (const Field& f : {Field{"algorithm", &e.algorithm}, Field{"encrypted_data", &e.encrypted_data},
                         Field{"sender_public_key", &e.sender_public_key}, Field{"vc_status", &e.vc_status}}) {
    auto v = stringMember(*doc, f.name, "");
    if (!v) return Fail(v.error());
    *f.target = std::move(*v);
  }
  // Tested apart from the string read because an empty encrypted_data must still count as present.
  if (auto data = doc->find("encrypted_data"); data != doc->end() && !data->is_null()) e.has_encrypted_data = true;

  auto sig = doc->find("sender_signature");
  // A missing or null sender_signature leaves every signature member empty, and the parse still
  // succeeds.
  if (sig == doc->end() || sig->is_null()) return e;
  if (!sig->is_object()) return Fail("member sender_signature must be an object");
  signOutput& s = e.sender_signature;
  for (const Field& f : {Field{"algorithm", &s.algorithm}, Field{"signer_public_key", &s.signer_public_key},
                         Field{"data_hash", &s.data_hash}, Field{"hash_algorithm", &s.hash_algorithm},
                         Field{"signature_value", &s.signature_value}, Field{"timestamp", &s.timestamp},
                         Field{"time_source", &s.time_source}, Field{"vc_status", &s.vc_status}}) {
    auto v = stringMember(*sig, f.name, "sender_signature.");
    if (!v) return Fail(v.error());
    *f.target = std::move(*v);
  }
  return e;
}

}  // namespace norvalith::tools
