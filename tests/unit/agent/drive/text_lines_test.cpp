#include "agent/drive/text_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "utils/text.h"

namespace agent::drive {
namespace {

using ::testing::ElementsAre;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(ReplaceInvalidUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF\xFE"
       "b",
       "a" + r + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out);
  }
}

TEST(LineSplitter, SplitsAtEveryLineEndAcrossChunksAndKeepsTheLastLine) {
  std::vector<std::string> lines;
  LineSplitter splitter(64, [&](std::string_view line) { lines.emplace_back(line); });
  for (const char* chunk : {"one\r", "\ntwo\n\nthr", "ee\rfour\r\n", "last without end"}) {
    splitter.feed(chunk);
  }
  splitter.finish();
  EXPECT_THAT(lines, ElementsAre("one", "two", "", "three", "four", "last without end"));
}

TEST(LineSplitter, LongLinesComeInBoundedPiecesCutBetweenCharacters) {
  std::vector<std::string> lines;
  LineSplitter splitter(8, [&](std::string_view line) { lines.emplace_back(line); });
  splitter.feed("abcdefg\xC3\xA9hijklmnop\n");  // the 8th byte starts a two-byte character
  splitter.finish();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "abcdefg");
  EXPECT_EQ(lines[1], "\xC3\xA9hijklm");
  EXPECT_EQ(lines[2], "nop");
  for (const auto& line : lines) EXPECT_EQ(utils::text::first_invalid_utf8(line), std::nullopt);
}

}  // namespace
}  // namespace agent::drive
