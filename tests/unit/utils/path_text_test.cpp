#include "utils/path_text.h"

#include <gtest/gtest.h>

namespace utils::path_text {
namespace {

TEST(PathText, SplitJoinNormalizeRelative) {
  const struct {
    const char* path;
    const char* head;
    const char* tail;
  } splits[] = {
      {"/a/b.png", "/a", "b.png"}, {"b.png", "", "b.png"}, {"/b.png", "/", "b.png"},
      {"a//b/", "a//b", ""},       {"a///b", "a", "b"},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(split(c.path), std::make_pair(std::string(c.head), std::string(c.tail))) << c.path;
  }
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(normalize("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(normalize("../x/.."), "..");
  EXPECT_EQ(normalize("/.."), "/");
  EXPECT_EQ(relative("/s/Results/r/x.png", "/s"), "Results/r/x.png");
}

TEST(PathText, NormalizeRoots) {
  const struct {
    const char* path;
    const char* single;
    const char* posix;  // two leading separators stay two; one or three and more become one
  } cases[] = {
      {"", ".", "."},
      {"a/../..", "..", ".."},
      {"/a//b/", "/a/b", "/a/b"},
      {"//a/./b", "/a/b", "//a/b"},
      {"///a", "/a", "/a"},
      {"//", "/", "//"},
      {"//..", "/", "//"},
      {"a//b", "a/b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.path), c.single) << c.path;
    EXPECT_EQ(normalize(c.path, Root::kPosix), c.posix) << c.path;
  }
  EXPECT_EQ(relative("/t/x.png", "/s/u"), "../../t/x.png");
  EXPECT_EQ(relative("/s", "/s"), ".");
}

}  // namespace
}  // namespace utils::path_text
