// crypto_sign, crypto_verify, crypto_encrypt, crypto_decrypt and key_info:
// the agent's SM2 key used on its own data and in exchanges with other agents.
// Plaintext, decrypted data and key bytes never reach a log line here.

#include <ctime>

#include "common/encoding.h"
#include "crypto/sealed.h"
#include "crypto/sm3.h"
#include "identity/status.h"
#include "logger/logger.h"
#include "tools/crypto_format.h"
#include "tools/descriptions.h"
#include "tools/registry.h"
#include "tools/result.h"

namespace norvalith::tools {
namespace {

// Wall-clock seconds since the Unix epoch, used for signature timestamps.
std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

void ToolRegistry::registerKeyInfo(mcp::Server& server) {
  // The spec is built once, on the first registration, and kept in a function-local static. The
  // other register functions below follow the same pattern.
  static const auto spec = mcp::MakeToolSpec<mcp::NoArgs>("key_info", std::string(descriptions::kKeyInfo));
  bindTool<mcp::NoArgs>(server, spec, &ToolRegistry::handleKeyInfo);
}

void ToolRegistry::registerCryptoSign(mcp::Server& server) {
  static const auto spec = mcp::MakeToolSpec<cryptoSignArgs>("crypto_sign", std::string(descriptions::kCryptoSign));
  bindTool<cryptoSignArgs>(server, spec, &ToolRegistry::handleCryptoSign);
}

void ToolRegistry::registerCryptoVerify(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<cryptoVerifyArgs>("crypto_verify", std::string(descriptions::kCryptoVerify));
  bindTool<cryptoVerifyArgs>(server, spec, &ToolRegistry::handleCryptoVerify);
}

void ToolRegistry::registerCryptoEncrypt(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<cryptoEncryptArgs>("crypto_encrypt", std::string(descriptions::kCryptoEncrypt));
  bindTool<cryptoEncryptArgs>(server, spec, &ToolRegistry::handleCryptoEncrypt);
}

void ToolRegistry::registerCryptoDecrypt(mcp::Server& server) {
  static const auto spec =
      mcp::MakeToolSpec<cryptoDecryptArgs>("crypto_decrypt", std::string(descriptions::kCryptoDecrypt));
  bindTool<cryptoDecryptArgs>(server, spec, &ToolRegistry::handleCryptoDecrypt);
}

// Signs the caller's data with the agent's key. The order is store, agent load, state gate, key,
// then input decoding, so a malformed data argument is reported only once the agent and its key
// are usable.
mcp::CallToolResult ToolRegistry::handleCryptoSign(const mcp::CallContext&, const cryptoSignArgs& args) {
  constexpr std::string_view tool = "crypto_sign";
  auto [agent_id, store] = prepareStore();
  logger::Info("crypto_sign enter: id={}", agent_id);
  if (auto failed = loadAgent("crypto_sign", agent_id, store, tool)) return *failed;
  // Signing is allowed while pending, linked or revoked. The resulting object records which of
  // these held in vc_status, so a verifier can see it.
  if (auto failed = gateState("crypto_sign", agent_id, {identity::kPending, identity::kLinked, identity::kRevoked}, tool)) return *failed;
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("crypto_sign load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, fmt::format("load private key: {}", key.error()));
  }
  // The data is decoded before signing, so the signature and data_hash cover the decoded bytes,
  // not the hex or Base64 text the caller sent.
  auto data = decodeData(args.data, args.data_format);
  if (!data) return errorResult(tool, data.error().message());
  // vc_status is the state manager's current state at signing time, not the result of a relay
  // status check.
  auto signature = makeSignOutput(*key, *data, StateMgr->CurrentState(agent_id), unixNow());
  if (!signature) {
    logger::Error("crypto_sign sign failed: id={} err={}", agent_id, signature.error());
    return errorResult(tool, fmt::format("sign failed: {}", signature.error()));
  }
  logger::Info("crypto_sign ok: id={}", agent_id);
  // The object returned here is what crypto_verify takes back as signature_object.
  return jsonResult(tool, signOutputJSON(*signature));
}

// Verifies a signature object against original_data without any state gate. The agent only has to
// load, and its own key is needed only when public_key is omitted.
mcp::CallToolResult ToolRegistry::handleCryptoVerify(const mcp::CallContext&, const cryptoVerifyArgs& args) {
  constexpr std::string_view tool = "crypto_verify";
  auto [agent_id, store] = prepareStore();
  logger::Info("crypto_verify enter: id={}", agent_id);
  if (auto failed = loadAgent("crypto_verify", agent_id, store, tool)) return *failed;
  // The object's own signer_public_key is never trusted to pick the key: a
  // forger would simply name their own.
  std::string key_text = args.public_key;
  if (key_text.empty()) {
    auto own = loadPrivKey(store);
    // Without a stored key there is nothing to verify against, so the caller has to pass
    // public_key.
    if (!own) return errorResult(tool, "未关联实名身份，没有本地公钥可用，请提供 public_key 参数");
    key_text = crypto::PubkeyToHex(own->Public());
  }
  auto key = crypto::HexToPubkey(key_text);
  if (!key) return errorResult(tool, fmt::format("invalid public_key: {}", key.error()));
  auto data = decodeData(args.original_data, args.data_format);
  if (!data) return errorResult(tool, data.error().message());

  const signOutput& sig = args.signature_object;
  // The hash check runs before the signature check. A mismatch answers verified false with a
  // reason rather than an error result.
  if (HexEncode(crypto::SM3Hash(*data)) != sig.data_hash) {
    json::Map mismatch = {{"reason", "data hash mismatch: the original_data does not match the signed data"},
                          {"signer_public_key", key_text},
                          {"verified", false}};
    return jsonMapResult(tool, mismatch);
  }
  auto der = Base64Decode(sig.signature_value);
  if (!der) return errorResult(tool, fmt::format("invalid signature_value: {}", der.error()));
  // The signature is checked over the decoded data itself, not over data_hash, so a matching
  // data_hash alone never makes verified true.
  const bool verified = crypto::SM2Verify(*key, *data, *der);
  logger::Info("crypto_verify ok: id={} verified={}", agent_id, verified);
  return jsonMapResult(tool, json::Map{{"signer_public_key", key_text}, {"verified", verified}});
}

// Encrypts for receiver_public_key, or for the agent itself when that is empty. It then signs the
// resulting Base64 text so that the receiver can check the sender.
mcp::CallToolResult ToolRegistry::handleCryptoEncrypt(const mcp::CallContext&, const cryptoEncryptArgs& args) {
  constexpr std::string_view tool = "crypto_encrypt";
  auto [agent_id, store] = prepareStore();
  logger::Info("crypto_encrypt enter: id={}", agent_id);
  if (auto failed = loadAgent("crypto_encrypt", agent_id, store, tool)) return *failed;
  if (auto failed = gateState("crypto_encrypt", agent_id, {identity::kPending, identity::kLinked, identity::kRevoked}, tool)) return *failed;
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("crypto_encrypt load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, fmt::format("load private key: {}", key.error()));
  }
  const std::string own_text = crypto::PubkeyToHex(key->Public());
  // An empty receiver means the agent's own key, so crypto_decrypt on the same agent can open the
  // envelope.
  auto receiver = crypto::HexToPubkey(args.receiver_public_key.empty() ? own_text : args.receiver_public_key);
  if (!receiver) return errorResult(tool, fmt::format("invalid receiver_public_key: {}", receiver.error()));
  auto data = decodeData(args.data, args.data_format);
  if (!data) return errorResult(tool, data.error().message());

  // Only the decoded data is encrypted; the caller's text form and data_format do not travel in
  // the envelope.
  auto ciphertext = crypto::SM2Encrypt(*receiver, *data);
  if (!ciphertext) {
    logger::Error("crypto_encrypt encrypt failed: id={} err={}", agent_id, ciphertext.error());
    return errorResult(tool, fmt::format("encrypt failed: {}", ciphertext.error()));
  }
  encryptedEnvelope envelope;
  envelope.algorithm = "SM2";
  envelope.encrypted_data = Base64Encode(*ciphertext);
  envelope.sender_public_key = own_text;
  // The signature covers the Base64 text itself, so a receiver checks it
  // before decoding anything.
  auto signature = makeSignOutput(*key, envelope.encrypted_data, "", unixNow());
  // A signing failure discards the ciphertext already made, so the caller never gets an unsigned
  // envelope.
  if (!signature) {
    logger::Error("crypto_encrypt sign failed: id={} err={}", agent_id, signature.error());
    return errorResult(tool, fmt::format("sign encrypted data failed: {}", signature.error()));
  }
  envelope.sender_signature = std::move(*signature);
  // The envelope's vc_status is the sender's current state, while the inner signature's vc_status
  // stays empty.
  envelope.vc_status = StateMgr->CurrentState(agent_id);
  logger::Info("crypto_encrypt ok: id={}", agent_id);
  return jsonResult(tool, envelopeJSON(envelope));
}

// Decrypts an envelope with the agent's key. Sender verification and decryption are independent: a
// bad sender signature only leaves sender_verified false, while a bad ciphertext fails the call.
mcp::CallToolResult ToolRegistry::handleCryptoDecrypt(const mcp::CallContext&, const cryptoDecryptArgs& args) {
  constexpr std::string_view tool = "crypto_decrypt";
  auto [agent_id, store] = prepareStore();
  logger::Info("crypto_decrypt enter: id={}", agent_id);
  if (auto failed = loadAgent("crypto_decrypt", agent_id, store, tool)) return *failed;
  if (auto failed = gateState("crypto_decrypt", agent_id, {identity::kPending, identity::kLinked, identity::kRevoked}, tool)) return *failed;
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("crypto_decrypt load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, fmt::format("load private key: {}", key.error()));
  }
  auto envelope = parseEnvelope(args.encrypted_envelope);
  if (!envelope) return errorResult(tool, fmt::format("invalid encrypted_envelope: {}", envelope.error()));
  // Checked after parsing because parseEnvelope accepts envelopes without encrypted_data,
  // including a bare JSON null.
  if (!envelope->has_encrypted_data) return errorResult(tool, "encrypted_envelope missing encrypted_data");

  // A failed or skipped sender check is reported, never fatal: the caller
  // decides whether an unverified sender matters.
  bool sender_verified = false;
  const std::string& sender_text = envelope->sender_public_key;
  const std::string& signature_text = envelope->sender_signature.signature_value;
  // Verification is tried only when both the sender key and the signature value are present;
  // otherwise sender_verified stays false.
  if (!sender_text.empty() && !signature_text.empty()) {
    auto sender = crypto::HexToPubkey(sender_text);
    auto der = Base64Decode(signature_text);
    // Both decodes run before either is checked, and the key error is the one logged when both
    // fail.
    if (!sender) {
      logger::Warn("crypto_decrypt invalid sender public key: id={} err={}", agent_id, sender.error());
    } else if (!der) {
      logger::Warn("crypto_decrypt invalid sender signature encoding: id={} err={}", agent_id, der.error());
    } else {
      // The signature is checked over the Base64 text exactly as received, which is what
      // crypto_encrypt signed.
      sender_verified = crypto::SM2Verify(*sender, envelope->encrypted_data, *der);
    }
  }

  // The ciphertext is decoded after the sender check, so a sender check that passes does not mean
  // the data decrypts.
  auto ciphertext = Base64Decode(envelope->encrypted_data);
  if (!ciphertext) return errorResult(tool, fmt::format("invalid encrypted_data: {}", ciphertext.error()));
  // crypto_encrypt seals an empty message as an empty text; it opens to the
  // empty message so that every envelope it makes round-trips.
  auto plaintext = ciphertext->empty() ? Result<std::string>(std::string()) : crypto::SM2Decrypt(*key, *ciphertext);
  if (!plaintext) {
    logger::Error("crypto_decrypt decrypt failed: id={} err={}", agent_id, plaintext.error());
    return errorResult(tool, fmt::format("decrypt failed: {}", plaintext.error()));
  }
  // Only sender_verified is logged, never the plaintext.
  logger::Info("crypto_decrypt ok: id={} sender_verified={}", agent_id, sender_verified);
  auto encoded = encodeDecrypted(*plaintext, args.output_format);
  // The plaintext is wiped once it has been encoded; the encoded copy is what goes into the
  // result.
  crypto::Wipe(*plaintext);
  if (!encoded) return errorResult(tool, encoded.error().message());
  // sender_public_key is echoed as the envelope gave it, even when it was invalid or unverified,
  // so the caller must read sender_verified before trusting it.
  return jsonResult(tool, json::Record{{"data", std::move(encoded->data)},
                                       {"data_format", encoded->format},
                                       {"sender_public_key", sender_text},
                                       {"sender_verified", sender_verified},
                                       {"vc_status", StateMgr->CurrentState(agent_id)}});
}

// Reports the agent's public key and its fingerprint without any state gate. agent_name is added
// only when the stored identity yields a non-empty name.
mcp::CallToolResult ToolRegistry::handleKeyInfo(const mcp::CallContext&, const mcp::NoArgs&) {
  constexpr std::string_view tool = "key_info";
  auto [agent_id, store] = prepareStore();
  if (auto failed = loadAgent("key_info", agent_id, store, tool)) return *failed;
  // Checked before loading, so an agent that never linked gets a hint to run identity_link rather
  // than a raw load error.
  if (!store.PrivateKeyExists()) return errorResult(tool, "密钥尚未生成，请先调用 identity_link 发起实名关联");
  auto key = loadPrivKey(store);
  if (!key) {
    logger::Error("key_info load key failed: id={} err={}", agent_id, key.error());
    return errorResult(tool, fmt::format("加载密钥失败: {}", key.error()));
  }
  // The fingerprint is computed from this hex text, so it matches the pubkey value returned with
  // it.
  const std::string pubkey = crypto::PubkeyToHex(key->Public());
  json::Map out = {{"algorithm", "SM2 (sm2p256v1)"},
                   {"pubkey", pubkey},
                   {"pubkey_desc", "智能体公钥"},
                   {"fingerprint", crypto::PubkeyFingerprint(pubkey)},
                   {"fingerprint_desc", "智能体公钥指纹"}};
  if (auto name = identity::ExtractAgentIdentity(store).first; !name.empty()) out["agent_name"] = name;
  return jsonMapResult(tool, out);
}

}  // namespace norvalith::tools
