#include "endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace norvalith::endpoints {
namespace {

TEST(Endpoints, ModesSelectTheirSets) {
  auto dev = Resolve("dev").value();
  auto staging = Resolve("staging").value();
  auto pre = Resolve("pre").value();
  auto prod = Resolve("prod").value();
  EXPECT_EQ(dev.relay, staging.relay);
  EXPECT_EQ(dev.mart, staging.mart);
  EXPECT_EQ(dev.qr_apply, staging.qr_apply);
  EXPECT_EQ(dev.qr_revoke, staging.qr_revoke);
  EXPECT_EQ(pre.relay, prod.relay);
  EXPECT_EQ(pre.qr_revoke, prod.qr_revoke);
  EXPECT_TRUE(dev.qr_apply.ends_with("/pages/apply/agentvc"));
  EXPECT_TRUE(dev.qr_revoke.ends_with("/pages/revoke/agentvc"));
  EXPECT_FALSE(dev.relay.ends_with("/"));
  EXPECT_EQ(Active().relay, Resolve(Mode()).value().relay);
}

TEST(Endpoints, UnknownModeIsRefused) {
  for (const char* mode : {"qa", "", "Dev", "prod "}) {
    auto r = Resolve(mode);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().message(), std::string("endpoints: unknown mode ") + mode + " (valid: dev, staging, pre, prod)");
  }
}

}  // namespace
}  // namespace norvalith::endpoints
