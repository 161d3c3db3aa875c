// Response bodies of the relay and the marketplace, through the real clients:
// an HTTP peer on a loopback port answers each request with the fuzzed
// status and body. Byte 0 picks the status, byte 1 the call, the rest is the
// body. Every answer must end as a value or an error of a known kind.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "test_http_server.h"

using namespace norvalith;

namespace {

constexpr int kStatuses[] = {200, 200, 200, 201, 204, 400, 404, 500, 503};

// Callers decide retry, fail-open or fail-closed by the kind, so every
// failure of a remote call must carry one.
void CheckKind(const Error& e) {
  if (e.kind() == RemoteKind::kNone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: the engine may end the process from anywhere.
  static testing_support::TestHTTPServer* peer = [] {
    fuzz::QuietLogs();
    return new testing_support::TestHTTPServer();
  }();
  static const relay::Client relay(peer->BaseURL(), std::chrono::seconds(5));
  static const mart::Client mart(peer->BaseURL(), std::chrono::seconds(5));
  if (size < 2) return 0;
  peer->Forget();
  peer->Answer(kStatuses[data[0] % std::size(kStatuses)], std::string(fuzz::AsText(data + 2, size - 2)));
  switch (data[1] % 9) {
    case 0: if (auto r = relay.PostBind({"04ab", "n"}); !r) CheckKind(r.error()); break;
    case 1: if (auto r = relay.PostClaim({"3045", "n", "1767225600"}); !r) CheckKind(r.error()); break;
    case 2: if (auto r = relay.GetVCStatus("urn:uuid:vc-1"); !r) CheckKind(r.error()); break;
    case 3: if (auto r = mart.AgentRegister({}); !r) CheckKind(r.error()); break;
    case 4: if (auto r = mart.AgentUpdate("P-1", {}); !r) CheckKind(r.error()); break;
    case 5: if (auto r = mart.AgentDelist("P-1", {}); !r) CheckKind(r.error()); break;
    case 6: if (auto r = mart.AgentList("P-1", {}); !r) CheckKind(r.error()); break;
    case 7: if (auto r = mart.SearchProducts({}); r) (void)r->ToJSON(); else CheckKind(r.error()); break;
    default: if (auto r = mart.ProductDetail("P-1", {}); r) (void)r->ToJSON(); else CheckKind(r.error()); break;
  }
  return 0;
}
