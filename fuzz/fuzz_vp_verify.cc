// A presentation (and the credential inside it) through the verifier with a
// fixed holder, nonce, audience and time. Verify never fails: every problem
// must come back as a refusal with a reason.
#include <cstdint>
#include <string>

#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "vcverifier/vcverifier.h"

using namespace norvalith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vcverifier::VpVerifyRequest* base = [] {
    fuzz::QuietLogs();
    auto* r = new vcverifier::VpVerifyRequest;
    r->HolderPublicKey = crypto::PubkeyToHex(fuzz::HolderKey().Public());
    r->IssuerPublicKey = crypto::PubkeyToHex(fuzz::IssuerKey().Public());
    r->ExpectedNonce = std::string(fuzz::kNonce);
    r->ExpectedAud = std::string(fuzz::kAud);
    r->Now = fuzz::kIat + 60;
    return r;
  }();
  vcverifier::VpVerifyRequest request = *base;
  request.VpSdJwt = std::string(fuzz::AsText(data, size));
  const vcverifier::Client verifier;
  auto result = verifier.Verify(&request);
  if (!result.Verified && result.Reason.empty()) __builtin_trap();  // a refusal always says why
  return 0;
}
