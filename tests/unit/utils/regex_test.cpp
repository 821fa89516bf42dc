#include "utils/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

// Whole matches as text, so the cases read as what a caller sees.
std::vector<std::string> matches(std::string_view pattern, const std::string& subject) {
  std::vector<std::string> out;
  for (const auto& m : Regex(pattern).find_all(subject)) {
    out.push_back(subject.substr(m.begin, m.end - m.begin));
  }
  return out;
}

TEST(Regex, FindAll) {
  const struct {
    std::string pattern;
    std::string subject;
    std::vector<std::string> found;
  } cases[] = {
      {R"(\w+)", "ab cd", {"ab", "cd"}},
      {R"(\w+)", "été 画像", {"été", "画像"}},  // letters of any script
      {R"(\s)", "a\nb\tc", {"\n", "\t"}},       // a line break is white space
      {"x*", "é", {"", ""}},                    // an empty match steps over a whole character
      {"x*", "ax", {"", "x", ""}},
      {".", "a\nb", {"a", "b"}},  // "." stops at a line break
      {"z", "abc", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.subject), c.found) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, GroupOffsets) {
  const std::string subject = "k=v; key=value";
  const auto found = Regex(R"((\w+)=)").find_all(subject);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(subject.substr(found[1].group_begin, found[1].group_end - found[1].group_begin), "key");
  // Without a group the group offsets mark an empty span at the match.
  const auto plain = Regex("=").find_all(subject);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain[0].group_begin, plain[0].begin);
  EXPECT_EQ(plain[0].group_end, plain[0].begin);
}

TEST(Regex, Errors) {
  EXPECT_THROW(Regex("("), RegexError);
  EXPECT_THROW(Regex("x").find_all("bad \xff utf-8"), RegexError);
}

}  // namespace
}  // namespace utils
