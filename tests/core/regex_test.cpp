#include "core/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::core {
namespace {

TEST(Regex, SearchUsesUnicodeClasses) {
  const Regex space(R"(\s)");
  EXPECT_TRUE(space.search("a\xE3\x80\x80" "b"));  // U+3000 is white space under UCP
  EXPECT_FALSE(space.search("ab"));
  // A pattern with groups still answers a plain yes.
  EXPECT_TRUE(Regex(R"((a)(b)?)").search("xa"));
}

TEST(Regex, FindAllGivesOffsetsAndGroups) {
  const Regex pair(R"((\d)(x)?)");
  const auto found = pair.find_all("1x 2");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].begin, 0u);
  EXPECT_EQ(found[0].end, 2u);
  EXPECT_EQ(found[0].groups, (std::vector<std::optional<std::string_view>>{"1", "x"}));
  EXPECT_EQ(found[1].begin, 3u);
  EXPECT_EQ(found[1].groups, (std::vector<std::optional<std::string_view>>{"2", std::nullopt}));
}

TEST(Regex, EmptyMatchesStepOverWholeCharacters) {
  // One empty match before each character and one at the end; never inside é.
  const auto found = Regex("").find_all("a\xC3\xA9");
  std::vector<std::size_t> at;
  for (const auto& m : found) at.push_back(m.begin);
  EXPECT_EQ(at, (std::vector<std::size_t>{0, 1, 3}));
}

TEST(Regex, ReplaceAllKeepsTheTextBetween) {
  const Regex marker(R"(\[(\d{1,2})\])");
  const auto angled = [](const RegexMatch& m) { return "<" + std::string(*m.groups[0]) + ">"; };
  EXPECT_EQ(marker.replace_all("see [1] and [12].", angled), "see <1> and <12>.");
  EXPECT_EQ(marker.replace_all("none", [](const RegexMatch&) { return std::string("!"); }), "none");
}

}  // namespace
}  // namespace velmor::core
