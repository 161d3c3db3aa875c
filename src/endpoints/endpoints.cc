/*
 * Maps the built-in endpoint mode to one of two URL sets from BuildConfig. Resolve reports an
 * unknown mode as an error, while Active caches the set for the built-in mode.
 */
#include "endpoints/endpoints.h"

#include <cstdio>
#include <cstdlib>

#include "BuildConfig.h"

namespace norvalith::endpoints {

Result<Env> Resolve(std::string_view mode) {
  const Env test{std::string(build::kTestRelayURL), std::string(build::kTestMartURL),
                 std::string(build::kTestQRApplyURL), std::string(build::kTestQRRevokeURL)};
  const Env prod{std::string(build::kProdRelayURL), std::string(build::kProdMartURL),
                 std::string(build::kProdQRApplyURL), std::string(build::kProdQRRevokeURL)};
  if (mode == "dev" || mode == "staging") return test;
  if (mode == "pre" || mode == "prod") return prod;
  return Fail("endpoints: unknown mode {} (valid: dev, staging, pre, prod)", mode);
}

std::string_view Mode() { return build::kEndpointMode; }

const Env& Active() {
  // This is a function-local static, so only the first caller runs the lambda and later callers
  // get the cached set. An unknown built-in mode ends the process with exit code 2.
  static const Env env = [] {
    auto resolved = Resolve(build::kEndpointMode);
    if (!resolved) {
      std::fprintf(stderr, "%s\n", resolved.error().message().c_str());
      std::exit(2);
    }
    return *resolved;
  }();
  return env;
}

}  // namespace norvalith::endpoints
