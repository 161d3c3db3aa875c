/*
 * Checks endpoint sets chosen by mode name and the issuer key map built from trusted-issuer
 * entries. Resolve takes exactly four lowercase modes; dev and staging share their endpoints, as
 * do pre and prod, and Active must match Resolve of the current Mode. buildIssuerPubKeyMap keeps
 * only entries whose key text parses and creates new key objects on each call.
 */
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
  // Mode names match exactly, with no case folding or trimming, and an unknown mode's error lists
  // the valid ones.
  for (const char* mode : {"qa", "", "Dev", "prod "}) {
    auto r = Resolve(mode);
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error().message(), std::string("endpoints: unknown mode ") + mode + " (valid: dev, staging, pre, prod)");
  }
}

}  // namespace
}  // namespace norvalith::endpoints

#include "endpoints/issuers.h"

namespace norvalith::endpoints {
namespace {

TEST(Issuers, MalformedKeysAreLeftOutSilently) {
  const std::string good = crypto::PubkeyToHex(crypto::GenerateKeyPair().value().pub);
  const std::string no_prefix = good.substr(2);                  // 128 hex digits
  const std::string compressed = "02" + good.substr(2, 64);      // not 04
  // Only the first entry has a valid 04-prefixed key. The others fail on length, prefix, hex or
  // emptiness and are dropped without any error.
  const build::TrustedIssuer list[] = {{"did:a:1", good}, {"did:b:2", no_prefix}, {"did:c:3", compressed},
                                       {"did:d:4", "zz"}, {"", ""}};
  auto first = buildIssuerPubKeyMap(list);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(crypto::PubkeyToHex(first.at("did:a:1")), good);
  auto second = buildIssuerPubKeyMap(list);
  EXPECT_NE(first.at("did:a:1").get(), second.at("did:a:1").get());  // fresh key objects
}

TEST(Issuers, DevBuildTrustsBothSandboxIssuers) {
  // The built-in list for this build yields keys for two issuers.
  auto keys = buildIssuerPubKeyMap();
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
}  // namespace norvalith::endpoints
