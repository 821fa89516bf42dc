#include "utils/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace utils::path_text {
namespace {

// `posix` with the platform's separator: what the native operations write ("\\" on Windows).
std::string native(std::string posix) {
  for (char& c : posix) {
    if (c == '/') c = kSeparator;
  }
  return posix;
}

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
  EXPECT_EQ(join("a", "b"), native("a/b"));
  EXPECT_EQ(join("a/", "b"), "a/b");  // a separator already there is kept as it is
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(normalize("/a/./b/../c//d/"), native("/a/c/d"));
  EXPECT_EQ(normalize("../x/.."), "..");
  EXPECT_EQ(normalize("/.."), native("/"));
  EXPECT_EQ(relative("/s/Results/r/x.png", "/s"), native("Results/r/x.png"));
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
  // POSIX rules on every platform (Windows rules read "//a/b" as a share: the next test).
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.path, Root::kSingle, PathRules::kPosix), c.single) << c.path;
    EXPECT_EQ(normalize(c.path, Root::kPosix, PathRules::kPosix), c.posix) << c.path;
  }
  EXPECT_EQ(relative("/t/x.png", "/s/u"), native("../../t/x.png"));
  EXPECT_EQ(relative("/s", "/s"), ".");
}

// Windows rules, as a "StartSession" path reaches them (every "\" already read as "/"): the drive
// and the \\server\share prefix stay in front, ".." never climbs above them.
TEST(PathText, NormalizeWindowsPrefixes) {
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"//server/share/suites/./a//b/", R"(\\server\share\suites\a\b)"},
      {"//server/share/suites/../..", R"(\\server\share\)"},
      {"//server/share", R"(\\server\share)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
      {"///server/share", R"(\server\share)"},  // no server name: a rooted path
      {"C:/suites/../a/./b/", R"(C:\a\b)"},
      {"C:/..", R"(C:\)"},
      {"c:x/../..", R"(c:..)"},  // relative to the drive's own working folder
      {"/a/b/..", R"(\a)"},
      {"a/b", R"(a\b)"},
      {"", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.path, Root::kSingle, PathRules::kWindows), c.normal) << c.path;
  }
  // The same texts under POSIX rules keep their old meaning: no drives, no shares.
  EXPECT_EQ(normalize("//server/share/x/..", Root::kSingle, PathRules::kPosix), "/server/share");
  EXPECT_EQ(normalize("C:/..", Root::kSingle, PathRules::kPosix), ".");
}

}  // namespace
}  // namespace utils::path_text
