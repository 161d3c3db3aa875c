// Ciphertext bytes in any of the three C1 forms into SM2 decryption with a
// fixed key. Fails or returns a plaintext; a plaintext must re-encrypt.
#include <cstdint>
#include <string>

#include "crypto/sm2.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"

using namespace norvalith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& key = fuzz::HolderKey();
  auto plain = crypto::SM2Decrypt(key, fuzz::AsText(data, size));
  if (plain && !plain->empty()) {
    auto again = crypto::SM2Encrypt(key.Public(), *plain);
    if (!again) __builtin_trap();
  }
  return 0;
}
