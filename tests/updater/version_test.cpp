// Version precedence and the strict version reader.

#include "updater/version.h"

#include <gtest/gtest.h>

namespace {

using velmor::updater::compare_precedence;
using velmor::updater::parse_semver;

// Checks version ordering and the refusal of malformed text through parse_semver and
// compare_precedence. The helper parses both strings, reports a parse failure without ending the
// test, and then returns 99, a value no case in the table expects. Otherwise it reduces the
// comparison to -1, 0 or 1, so the table depends on the sign alone.
int compare(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok()) << a;
  EXPECT_TRUE(y.ok()) << b;
  if (!x.ok() || !y.ok()) return 99;
  const int c = compare_precedence(*x, *y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(VersionTest, PrecedenceFollowsTheSemverRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.2.0", "1.1.0", 1},
      {"1.1.0", "1.1.0", 0},
      {"1.0.9", "1.1.0", -1},
      {"1.10.0", "1.9.0", 1},          // numbers, not text
      {"2.0.0", "1.99.99", 1},
      {"1.2.0-beta.1", "1.2.0", -1},   // a pre-release is below its release
      {"1.2.0-beta.1", "1.1.0", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0+build.1", "1.0.0+build.2", 0},  // build metadata is ignored
      {"v1.2.0", "1.2.0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Leading zeros are refused in the core (01.2.3) and in a numeric pre-release part (1.2.3-01), as
// are empty parts. The message must quote the input unchanged, even when it is empty.
TEST(VersionTest, MalformedVersionsAreRefused) {
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-beta..1", "1.2.3-01",
                          "1.2.3+", "1.2.3-be ta", "latest"}) {
    auto parsed = parse_semver(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("Invalid version '") + bad + "'");
  }
}

}  // namespace
