/*
 * Tests the update checker: parsing and comparing version strings, fetching the latest release
 * from a local ReleaseServer, and the cached answer that Info returns. CompareVersions says
 * whether latest is strictly newer than current once StripV has dropped one leading lower-case v
 * and ParseSemver has split exactly three integer parts. Checker::FetchLatest asks the URL given
 * at construction; CheckLatestVersion stores a comparison result that Info returns until the cache
 * lifetime passes. Each case sets the server's reply with Answer before fetching, so one server
 * serves every case.
 */
#include "update/checker.h"

#include <gtest/gtest.h>

#include "release_server.h"

namespace norvalith::update {
namespace {

using testing_support::ReleaseServer;

TEST(Versions, CompareIsNumericAndStrict) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  // Parts compare as integers, so 1.10.0 beats 1.2.8 and 01.02.009 reads as 1.2.9, while +1.+3.0
  // reads as 1.3.0. A latest that does not parse, such as a prerelease, two or four parts, an
  // upper-case V, a doubled v or a part too large for the integer, counts as not newer, and so
  // does an unparsable current such as dev.
  const Case cases[] = {
      {"v1.2.8", "v1.2.9", true},      {"v1.2.8", "1.2.9", true},      {"v1.2.8", "1.10.0", true},
      {"v1.2.9", "v1.2.10", true},     {"v1.2.8", "v2.0.0", true},     {"v1.2.8", "v1.2.8", false},
      {"v1.2.8", "v1.2.7", false},     {"v1.2.8", "v1.1.99", false},   {"v1.2.8", "v2.0.0-rc1", false},
      {"v1.2.8", "v2.0", false},       {"v1.2.8", "1.2.3.4", false},   {"v1.2.8", "V1.2.9", false},
      {"dev", "v9.9.9", false},        {"v1.2.8", "", false},          {"v1.2.8", "+1.+3.0", true},
      {"v1.2.8", "01.02.009", true},   {"v1.2.8", "1..9", false},      {"v1.2.8", "vv1.2.9", false},
      {"v1.2.8", "1.2.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
  }
}

TEST(Versions, ParseSemverPieces) {
  // Each part takes a leading minus or plus sign and leading zeros, so -1.+2.003 gives -1, 2 and
  // 3.
  auto v = ParseSemver("-1.+2.003");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, -1);
  EXPECT_EQ(v->minor, 2);
  EXPECT_EQ(v->patch, 3);
  // A missing, empty or extra part, a suffix, letters, a sign with no digits or a doubled sign is
  // refused.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-beta", "a.b.c", "1.2.", "1.2.3.4.5", "1.2.+", "1.2.++3"}) {
    EXPECT_FALSE(ParseSemver(bad).has_value()) << bad;
  }
  // Only a single lower-case v is removed; V stays, and vv loses just its first v.
  EXPECT_EQ(StripV("v1.0.0"), "1.0.0");
  EXPECT_EQ(StripV("V1.0.0"), "V1.0.0");
  EXPECT_EQ(StripV("vv1"), "v1");
}

TEST(Checker, FetchLatestOutcomes) {
  ReleaseServer srv;
  Checker checker("v1.2.8", srv.URL());
  struct Case {
    int status;
    std::string body;
    std::string want_version;  // empty: an error
    std::string want_error_prefix;
  };
  // Extra members and text after the JSON value are ignored, and the status is checked before the
  // body. A body that is not an object with a string version fails to decode, while null, an
  // object without version, or an empty version is reported as an empty version.
  const Case cases[] = {
      {200, R"({"version":"v1.2.9","release_date":"2026-12-01","extra":[1]})", "v1.2.9", ""},
      {200, R"({"version":"1.3.0"} trailing bytes are ignored)", "1.3.0", ""},
      {500, R"({"version":"v9.9.9"})", "", "dist server: unexpected status 500"},
      {404, "", "", "dist server: unexpected status 404"},
      {200, "<html>garbage", "", "decode version response: "},
      {200, "", "", "decode version response: "},
      {200, R"({"version":7})", "", "decode version response: "},
      {200, R"(["v1"])", "", "decode version response: "},
      {200, R"({"version":""})", "", "dist server: empty version in response"},
      {200, R"({})", "", "dist server: empty version in response"},
      {200, "null", "", "dist server: empty version in response"},
  };
  for (const auto& c : cases) {
    srv.Answer(c.status, c.body);
    auto got = checker.FetchLatest();
    // An empty want_version marks an error case; only the message prefix is compared, since decode
    // errors append detail.
    if (c.want_version.empty()) {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().message().rfind(c.want_error_prefix, 0), 0u) << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->version, c.want_version);
    }
  }
}

TEST(Checker, UnreachableServerIsARequestFailure) {
  // The server is destroyed at the end of the inner block, so its URL refers to nothing by the
  // time the checker uses it.
  std::string url;
  {
    ReleaseServer gone;
    url = gone.URL();
  }
  Checker checker("v1.2.8", url);
  auto got = checker.FetchLatest();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("dist server request failed: ", 0), 0u) << got.error().message();
}

TEST(Checker, CacheHoldsTheLastAnswerUntilItExpires) {
  ReleaseServer srv;
  Checker checker("v1.2.8", srv.URL());
  // Info is empty until a check has stored an answer.
  EXPECT_FALSE(checker.Info().has_value());

  srv.Answer(200, R"({"version":"v1.2.9","release_date":"2026-12-01"})");
  checker.CheckLatestVersion();
  auto info = checker.Info();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->available);
  EXPECT_EQ(info->latest_version, "v1.2.9");
  EXPECT_EQ(info->release_date, "2026-12-01");

  srv.Answer(503, "");  // a failed check leaves the cached answer alone
  checker.CheckLatestVersion();
  ASSERT_TRUE(checker.Info().has_value());
  EXPECT_EQ(checker.Info()->latest_version, "v1.2.9");

  srv.Answer(200, R"({"version":"v2.0","release_date":"x"})");  // not comparable: cached as not available
  checker.CheckLatestVersion();
  ASSERT_TRUE(checker.Info().has_value());
  EXPECT_FALSE(checker.Info()->available);
  // The release date is cleared as well when the version cannot be compared.
  EXPECT_EQ(checker.Info()->release_date, "");

  // A negative lifetime makes the stored answer stale at once, so Info is empty even right after a
  // successful check.
  Checker expired("v1.2.8", srv.URL(), std::chrono::seconds(-1));
  srv.Answer(200, R"({"version":"v1.2.9"})");
  expired.CheckLatestVersion();
  EXPECT_FALSE(expired.Info().has_value());
  // CurrentVersion gives dev without a checker and otherwise the version the checker was built
  // with.
  EXPECT_EQ(CurrentVersion(nullptr), "dev");
  EXPECT_EQ(CurrentVersion(&checker), "v1.2.8");
}

}  // namespace
}  // namespace norvalith::update
