// Arbitrary bytes as a sealed file: the format reader directly, then the
// same bytes on disk as an agent's private-key file and credential file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "crypto/sealed.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "storage/agent_store.h"

using namespace norvalith;

namespace {

// Plain write, no fsync: the file only has to be there for the next read.
bool Put(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const storage::AgentStore* store = [] {
    fuzz::QuietLogs();
    auto* s = new storage::AgentStore(std::string(fuzz::kAgentID), fuzz::ScratchDir());
    (void)s->EnsureDir();
    (void)s->SavePrivateKey(std::string(32, '\x55'));  // creates key-material/
    return s;
  }();
  const auto blob = fuzz::AsText(data, size);
  (void)crypto::SM4DecryptVC(blob, fuzz::kSM4Key, fuzz::kHMACKey);

  if (Put(store->privateKeyPath(), blob)) (void)store->LoadPrivateKey();
  if (Put(store->vcPath(), blob)) (void)store->LoadEncryptedVC(std::string(32, '\x55'));
  return 0;
}
