/*
 * Checks parsing and precedence through tables of version texts: ordered pairs, refused texts, and
 * one full version that must survive being parsed and written back.
 */
#include "platform/update/semver.h"

#include <gtest/gtest.h>

namespace morvik::platform {
namespace {

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each row: a < b.
  const std::pair<const char*, const char*> ordered[] = {
      {"0.3.7", "0.3.8"},
      {"0.3.7", "0.4.0"},
      {"0.3.9", "0.3.10"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"0.3.7", "0.3.8-rc.1"},
  };
  for (const auto& [low, high] : ordered) {
    const auto a = parse_semver(low);
    const auto b = parse_semver(high);
    ASSERT_TRUE(a && b) << low << " " << high;
    // Each pair is compared both ways, so a rule applied to only one side is caught.
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less) << low << " < " << high;
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater) << high << " > " << low;
  }
  // Build metadata never counts.
  EXPECT_EQ(compare_semver(*parse_semver("0.3.7+abc"), *parse_semver("0.3.7")),
            std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  // "-1.0.0" is refused because everything after the first hyphen counts as pre-release, leaving
  // no numbers; the row of twenty nines does not fit in 64 bits.
  for (const char* text :
       {"", "0.3", "0.3.7.1", "v0.3.7", "00.3.7", "0.03.7", "0.3.7-", "0.3.7-01", "0.3.7-a..b",
        "0.3.7+", "0.3.x", " 0.3.7", "0.3.7 ", "-1.0.0", "99999999999999999999.0.0", "0.3.7-ä"})
    EXPECT_FALSE(parse_semver(text)) << "'" << text << "'";
  const auto v = parse_semver("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "1.2.3-rc.1+build.5");
}

}  // namespace
}  // namespace morvik::platform
