// Where the remote services and the mini-program pages are. The set is chosen
// by the endpoint mode the program was built with.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace norvalith::endpoints {

struct Env {
  std::string relay;      // relay base URL, no trailing slash
  std::string mart;       // marketplace base URL
  std::string qr_apply;   // mini-program page that starts an application
  std::string qr_revoke;  // mini-program page that authorises a revocation
};

// The endpoint set of `mode`: "dev" and "staging" give the test set, "pre"
// and "prod" the production set; any other mode is an error.
Result<Env> Resolve(std::string_view mode);

// The set of the built-in mode, resolved once. A build with an unknown mode
// stops the program here with the resolution error.
const Env& Active();
std::string_view Mode();

}  // namespace norvalith::endpoints
