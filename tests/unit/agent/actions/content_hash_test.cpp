#include "agent/actions/content_hash.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(ContentHash, CalculateCRC) {
  const struct {
    std::string text;
    std::int64_t hash;
  } cases[] = {
      {"abc", 96354},
      {"a\nb", 2902628},
      {"", 0},
      {"ab\xC3\xA9"
       "c",
       96354},  // characters beyond ASCII do not count
      {"\xE2\x82\xAC", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(calculateCRC(c.text), c.hash) << c.text;
  // Stays below 2^25 on long texts.
  const std::int64_t long_hash = calculateCRC(std::string(10000, '~') + "\n");
  EXPECT_GE(long_hash, 0);
  EXPECT_LT(long_hash, 33554432);
}

TEST(ContentHash, PathHelpers) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/a/b/c.script", "/a/b", "c.script"},
      {"c.script", "", "c.script"},
      {"/a/b/", "/a/b", "b"},
      {"a//c.csv", "a", "c.csv"},
  };
  for (const auto& c : cases) {
    const auto [folder, name] = fileNameFromPath(c.path);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
  EXPECT_EQ(toForwardSlash("sub/deeper/x.script"), "sub/deeper/x.script");
  EXPECT_EQ(toForwardSlash("x.script"), "x.script");
}

}  // namespace
}  // namespace agent
