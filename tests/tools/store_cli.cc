// Puts a credential into an agent's data directory exactly as the server
// stores it, so end-to-end suites can give a linked agent a credential the
// link itself would never accept (an issuer the server no longer trusts, a
// broken issuer signature) and see what the tools then do.
//
//   store_cli put-vc DATADIR AGENTID     credential on stdin, sealed with the
//                                        agent's own stored key
#include <iostream>
#include <iterator>
#include <string>

#include "storage/agent_store.h"

using namespace norvalith;

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "put-vc") {
    std::cerr << "usage: store_cli put-vc DATADIR AGENTID < credential\n";
    return 2;
  }
  std::string vc((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!vc.empty() && (vc.back() == '\n' || vc.back() == '\r')) vc.pop_back();
  storage::AgentStore store(argv[3], argv[2]);
  auto key = store.LoadPrivateKey();
  if (!key) {
    std::cerr << "load private key: " << key.error().message() << "\n";
    return 1;
  }
  if (auto saved = store.SaveEncryptedVC(vc, *key); !saved) {
    std::cerr << "save vc: " << saved.error().message() << "\n";
    return 1;
  }
  return 0;
}
