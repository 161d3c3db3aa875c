// The pending-request record as read back from disk. What parses must
// encode and parse again to the same record.
#include <cstdint>

#include "fuzz_support.h"
#include "storage/pending_request.h"

using namespace norvalith;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = storage::ParsePendingRequest(fuzz::AsText(data, size));
  if (!parsed) return 0;
  auto again = storage::ParsePendingRequest(storage::EncodePendingRequest(*parsed));
  if (!again || !(*again == *parsed)) __builtin_trap();
  return 0;
}
