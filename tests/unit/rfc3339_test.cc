/*
 * Checks ParseRFC3339. Accepted texts, including lowercase t and z, numeric offsets and fractional
 * seconds, must map to one UTC instant at microsecond precision. Partial, impossible or loosely
 * formatted texts must be rejected.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace norvalith {
namespace {

TEST(RFC3339, ParsesTheFormsCredentialsUse) {
  using namespace std::chrono;
  const auto base = sys_days(2026y / December / 15) + 8h;
  // Offsets are subtracted to reach UTC: 16:00+08:00 is 08:00Z, and 07:30-00:30 is 08:00Z.
  struct Case {
    const char* text;
    sys_time<microseconds> want;
  } ok[] = {
      {"2026-12-15T08:00:00Z", base},
      {"2026-12-15t08:00:00z", base},
      {"2026-12-15T16:00:00+08:00", base},
      {"2026-12-15T07:30:00-00:30", base},
      {"2026-12-15T08:00:00.25Z", base + 250ms},
      {"2999-01-01T00:00:00Z", sys_days(2999y / January / 1)},
  };
  for (const auto& c : ok) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Rejected forms: a date alone, a time with no zone, February 30, hour 24, a dot with no digits,
  // an offset without a colon, trailing text and a space separator.
  for (const char* bad : {"", "next year", "2026-12-15", "2026-12-15T08:00:00", "2026-02-30T08:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T08:00:00.Z", "2026-12-15T08:00:00+0800",
                          "2026-12-15T08:00:00Zjunk", "2026-12-15 08:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace norvalith
