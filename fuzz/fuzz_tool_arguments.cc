// Fuzzed arguments for one of the local tools, through schema validation,
// argument decoding and the handler, as a tools/call would deliver them.
// The first byte picks the tool; the rest is spliced in as the "arguments"
// value, so both invalid JSON and well-formed objects of any shape arrive.
#include <cstdint>
#include <string>

#include "fuzz_support.h"

using namespace norvalith;

namespace {

constexpr const char* kTools[] = {
    "vp_parse",    "crypto_verify", "crypto_sign",    "crypto_encrypt", "crypto_decrypt", "identity_verify_vp",
    "key_info",    "vc_info",       "vc_raw",         "identity_status", "agents_list",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::LocalTools* tools = [] {
    fuzz::QuietLogs();
    return new fuzz::LocalTools("fuzz-tools-agent");
  }();
  if (size < 1) return 0;
  const char* name = kTools[data[0] % std::size(kTools)];
  std::string message = std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")") + name +
                        R"(","arguments":)" + std::string(fuzz::AsText(data + 1, size - 1)) + "}}";
  mcp::CallContext ctx;
  (void)tools->server->HandleMessage(message, ctx);
  return 0;
}
