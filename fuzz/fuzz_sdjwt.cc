// Credential text into every reader of the SD-JWT format: the full check
// against the trusted issuers and the display helpers that read without it.
#include <cstdint>

#include "endpoints/issuers.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"
#include "vc/sdjwt.h"

using namespace norvalith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vc::IssuerKeyMap* issuers = [] {
    fuzz::QuietLogs();
    auto* map = new vc::IssuerKeyMap(endpoints::buildIssuerPubKeyMap());
    (*map)[std::string(fuzz::kIssuerDID)] = fuzz::IssuerKey().Public();  // signs the seeds
    return map;
  }();
  const auto text = fuzz::AsText(data, size);
  (void)vc::ParseSDJWT(text, *issuers);
  const auto parts = vc::SplitSDJWT(text);
  (void)vc::ParseDisclosuresForDisplay(parts.disclosures);
  if (auto payload = vc::DecodeJWTPayload(text)) {
    (void)vc::collectSdDigests(*payload);
    (void)vc::ClaimsFromPayload(*payload);
  }
  return 0;
}
