// Writes the seed corpora under fuzz/corpus/<target>/ from real messages and
// files made by our own code with the fixed keys of fuzz_keys.h. Run once
// after a format changes: build/asan/fuzz/make_fuzz_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "crypto/sealed.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "storage/agent_store.h"
#include "storage/file_util.h"
#include "storage/pending_request.h"
#include "vc_test_support.h"
#include "vcverifier/vcverifier.h"

using namespace norvalith;
namespace fs = std::filesystem;

namespace {

// The corpus directory given on the command line. main sets it before any Put.
fs::path root;

// Creates the target's directory as needed. Any open, write or close failure ends the run with
// status 1.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root / target);
  FILE* f = std::fopen((root / target / name).c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}

// A file that cannot be opened yields an empty string, not an error.
std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  fuzz::QuietLogs();
  // Both keys come from fuzz_keys.h, so the hex strings match what the fuzz targets build their
  // requests from.
  const std::string holder_hex = crypto::PubkeyToHex(fuzz::HolderKey().Public());
  const std::string issuer_hex = crypto::PubkeyToHex(fuzz::IssuerKey().Public());

  // Credentials and presentations.
  const std::string credential = testing_support::Build(
      testing_support::StandardCredential(std::string(fuzz::kIssuerDID), holder_hex), fuzz::IssuerKey());
  Put("fuzz_sdjwt", "credential", credential);
  // Cutting at the first '~' leaves the issuer-signed part without its disclosures. If there is no
  // '~', npos keeps the whole string.
  Put("fuzz_sdjwt", "credential_no_disclosures", credential.substr(0, credential.find('~')));
  // The times kIat and kIat + 3600 bracket the Now of kIat + 60 that fuzz_vp_verify uses, and the
  // nonce and audience match that target's fixed values.
  vcverifier::VpPresentRequest present{credential, {"linkedPerson", "agent_pubkey"}, std::string(fuzz::kNonce),
                                       std::string(fuzz::kAud), fuzz::kIat, fuzz::kIat + 3600, holder_hex,
                                       std::string(64, 'k')};
  // The holder key signs the presentation, the same holder whose hex key the verifier target
  // expects.
  const std::string vp =
      vcverifier::PresentVP(&present, [](std::string_view, std::string_view input) {
        return crypto::SM2Sign(fuzz::HolderKey(), input);
      }).value().VpSdJwt;
  Put("fuzz_vp_verify", "presentation", vp);
  Put("fuzz_sdjwt", "presentation", vp);

  // Tool arguments: byte 0 is the tool's index in fuzz_tool_arguments.cc.
  const std::string sig = Base64Encode(crypto::SM2Sign(fuzz::HolderKey(), "hello").value());
  // The explicit length is needed because a "\x00" literal is an empty C string and would add no
  // byte, which would shift the tool index.
  Put("fuzz_tool_arguments", "vp_parse", std::string("\x00", 1) + nlohmann::json{{"vp_sd_jwt", vp}}.dump());
  // The signature over "hello" is base64-encoded to match the signature_value field, and
  // original_data carries the same text.
  Put("fuzz_tool_arguments", "crypto_verify",
      "\x01" + nlohmann::json{{"signature_object",
                               {{"algorithm", "SM2"}, {"signer_public_key", holder_hex}, {"data_hash", ""},
                                {"hash_algorithm", "SM3"}, {"signature_value", sig},
                                {"timestamp", "2026-01-01T00:00:00Z"}, {"time_source", "local"},
                                {"vc_status", "valid"}}},
                              {"original_data", "hello"},
                              {"public_key", holder_hex}}
                 .dump());
  Put("fuzz_tool_arguments", "crypto_sign", "\x02" + nlohmann::json{{"data", "aGVsbG8="}, {"data_format", "base64"}}.dump());
  Put("fuzz_tool_arguments", "crypto_encrypt",
      "\x03" + nlohmann::json{{"data", "hello"}, {"receiver_public_key", holder_hex}}.dump());
  Put("fuzz_tool_arguments", "crypto_decrypt", "\x04" + nlohmann::json{{"encrypted_envelope", "{}"}}.dump());
  Put("fuzz_tool_arguments", "identity_verify_vp",
      "\x05" + nlohmann::json{{"vp_sd_jwt", vp}, {"holder_public_key", holder_hex}, {"expected_nonce", fuzz::kNonce},
                              {"expected_aud", fuzz::kAud}, {"issuer_public_key", issuer_hex}}
                   .dump());
  // The single byte 6 selects key_info, with an empty object as its arguments.
  Put("fuzz_tool_arguments", "key_info", "\x06{}");

  // Stdio sessions: several framed messages each.
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
  // One line ends in "\r\n" to reach the carriage-return case of the framing, and the ping uses a
  // string id.
  Put("fuzz_stdio_message", "session",
      init + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
          R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})" + "\r\n" +
          R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n");
  Put("fuzz_stdio_message", "tool_call",
      init + "\n" + R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"vp_parse","arguments":)" +
          nlohmann::json{{"vp_sd_jwt", vp}}.dump() + "}}\n");
  // A lone brace, blank and whitespace-only lines, a JSON array, an unknown method and an unknown
  // prompt. The last message has no trailing newline.
  Put("fuzz_stdio_message", "errors",
      "{\n\n   \n[]\n" + std::string(R"({"jsonrpc":"2.0","id":5,"method":"nope"})") + "\n" +
          R"({"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"x"}})");

  // Sealed files: the plain format and the two files of an agent directory.
  Put("fuzz_sealed_file", "sealed", crypto::SM4EncryptVC("a credential", fuzz::kSM4Key, fuzz::kHMACKey).value());
  // AgentStore writes real files, which are copied into the corpus and then deleted along with the
  // directory.
  const std::string scratch = fuzz::ScratchDir();
  storage::AgentStore store(std::string(fuzz::kAgentID), scratch);
  // The same 32-byte value is used by fuzz_sealed_file for SavePrivateKey and LoadEncryptedVC, so
  // these two seeds open there.
  if (!store.EnsureDir() || !store.SavePrivateKey(std::string(32, '\x55')) ||
      !store.SaveEncryptedVC(credential, std::string(32, '\x55'))) {
    std::fprintf(stderr, "cannot write the agent files\n");
    return 1;
  }
  Put("fuzz_sealed_file", "private_key_file", ReadAll(store.privateKeyPath()));
  Put("fuzz_sealed_file", "credential_file", ReadAll(store.vcPath()));
  fs::remove_all(scratch);

  // SM2 ciphertexts for the holder key.
  Put("fuzz_sm2_decrypt", "short", crypto::SM2Encrypt(fuzz::HolderKey().Public(), "hi").value());
  // A second length, so the corpus holds ciphertexts of two sizes.
  Put("fuzz_sm2_decrypt", "longer", crypto::SM2Encrypt(fuzz::HolderKey().Public(), std::string(100, 'x')).value());

  Put("fuzz_pending_request", "record",
      storage::EncodePendingRequest({"nonce-1", "agent-1", holder_hex, fuzz::kIat}));
  // Hand-written: a null, a negative time and an unknown field, to reach the parser's rejection
  // paths.
  Put("fuzz_pending_request", "nulls", R"({"nonce":null,"agentID":"a","expiresAt":-1,"extra":[1,{}]})");

  // Remote answers: byte 0 status (0 is 200), byte 1 the call.
  const std::vector<std::pair<int, std::string>> replies = {
      {0, R"({"code":0,"message":"ok","data":{"expireTime":1767229200}})"},
      {1, R"({"code":0,"message":"ok","data":{"encryptedVc":"AAEC"}})"},
      {1, R"({"code":1001,"message":"not ready","data":null})"},
      {2, R"({"code":0,"message":"ok","data":{"status":1}})"},
      {3, R"({"code":0,"message":"MSG_00_0000","data":{"productCode":"P-1"}})"},
      {4, R"({"code":0,"message":"MSG_00_0000","data":null})"},
      {5, R"({"code":1,"message":"MSG_01_0002"})"},
      {7, R"({"code":0,"message":"MSG_00_0000","data":{"list":[{"name":"n","productCode":"P-1","category":1,"type":2,"verified":1}],"total":1,"current":1,"size":10}})"},
      {8, R"({"code":0,"message":"MSG_00_0000","data":{"productCode":"P-1","name":"n","detail":{"skills":[{"skill_name":"s"}],"tools":[{"tool_name":"t"}],"agentCard":{"a":1}}}})"},
  };
  // Byte 0 is '\0', which picks status index 0 (200), and byte 1 picks the call modulo 9. For
  // example, 7 selects SearchProducts.
  for (size_t i = 0; i < replies.size(); ++i) {
    Put("fuzz_remote_response", "reply" + std::to_string(i),
        std::string(1, '\0') + static_cast<char>(replies[i].first) + replies[i].second);
  }
  return 0;
}
