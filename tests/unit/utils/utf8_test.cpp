#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace utils::utf8 {
namespace {

struct Case {
  std::string bytes;  // decoded at position 0
  bool valid;
  char32_t code_point;
  std::size_t length;
};

void expect(const Case& c, Form form) {
  const Decoded d = decode(c.bytes, 0, form);
  EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
  EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(c.bytes);
  EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8Decode, Strict) {
  const Case cases[] = {
      {"A", true, U'A', 1},
      {std::string(1, '\0'), true, 0, 1},
      {"\xC2\x80", true, 0x80, 2},
      {"\xDF\xBF", true, 0x7FF, 2},
      {"\xE0\xA0\x80", true, 0x800, 3},
      {"\xE2\x82\xAC!", true, 0x20AC, 3},  // only the first character
      {"\xED\x9F\xBF", true, 0xD7FF, 3},
      {"\xEE\x80\x80", true, 0xE000, 3},
      {"\xEF\xBF\xBF", true, 0xFFFF, 3},
      {"\xF0\x90\x80\x80", true, 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      // Invalid: the length is the maximal subpart that one U+FFFD replaces.
      {"\x80", false, 0, 1},      // continuation byte first
      {"\xC0\xAF", false, 0, 1},  // overlong "/" (C0, C1 never start a character)
      {"\xC1\xBF", false, 0, 1},
      {"\xE0\x9F\xBF", false, 0, 1},      // overlong 3-byte form
      {"\xF0\x8F\xBF\xBF", false, 0, 1},  // overlong 4-byte form
      {"\xED\xA0\x80", false, 0, 1},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"\xFF", false, 0, 1},
      {"\xC3", false, 0, 1},  // cut short at the end
      {"\xE2\x82", false, 0, 2},
      {"\xF0\x9F\x98", false, 0, 3},
      {"\xC3(", false, 0, 1},  // bad continuation
      {"\xE2\x82(", false, 0, 2},
      {"\xF0\x9F\x98(", false, 0, 3},
  };
  for (const auto& c : cases) expect(c, Form::kStrict);
}

TEST(Utf8Decode, LooseAcceptsWhatStrictRefuses) {
  const Case cases[] = {
      {"\xE2\x82\xAC", true, 0x20AC, 3},
      {"\xC0\xA0", true, 0x20, 2},              // overlong blank
      {"\xE0\x80\x8A", true, 0x0A, 3},          // overlong line feed
      {"\xED\xA0\x80", true, 0xD800, 3},        // surrogate
      {"\xF4\x90\x80\x80", true, 0x110000, 4},  // above U+10FFFF
      {"\xF8\x80\x80\x8A", true, 0x0A, 4},      // 0xF8 and up announce 4 bytes
      {"\x80", false, 0, 1},                    // still no character
      {"\xE2\x82", false, 0, 2},                // still cut short
      {"\xC0(", false, 0, 1},
  };
  for (const auto& c : cases) expect(c, Form::kLoose);
}

TEST(Utf8Decode, AtAPositionInsideTheText) {
  const std::string text = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(decode(text, 1).code_point, 0xE9u);
  EXPECT_EQ(decode(text, 1).length, 2u);
  EXPECT_FALSE(decode(text, 2).valid);    // a continuation byte on its own
  EXPECT_EQ(decode(text, 3).length, 2u);  // the cut-short tail, not past the end
}

TEST(Utf8Bytes, AnnouncedLengthAndContinuation) {
  const struct {
    unsigned char byte;
    std::size_t announced;
    bool continuation;
  } cases[] = {
      {0x00, 1, false}, {0x7F, 1, false}, {0x80, 1, true},  {0xBF, 1, true},  {0xC0, 2, false},
      {0xDF, 2, false}, {0xE0, 3, false}, {0xEF, 3, false}, {0xF0, 4, false}, {0xFF, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(announced_length(c.byte), c.announced) << int{c.byte};
    EXPECT_EQ(is_continuation(static_cast<char>(c.byte)), c.continuation) << int{c.byte};
  }
}

// The UTF-16 form is how a Windows path holds a UTF-8 text (path_text::to_path and to_text): a
// name must come back byte for byte, and what has no exact form becomes U+FFFD, never a throw or
// a dropped character.
TEST(Utf16, ToAndFromUtf8) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } exact[] = {
      {"", u""},
      {"plain/name.txt", u"plain/name.txt"},
      {"r\xc3\xa9sultat", u"r\u00e9sultat"},
      {"\xe6\xb5\x8b\xe8\xaf\x95", u"\u6d4b\u8bd5"},
      {"\xf0\x9f\x93\x84.png", u"\U0001F4C4.png"},  // a surrogate pair
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uffff\U0010FFFF"},
  };
  for (const auto& c : exact) {
    EXPECT_EQ(to_utf16(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
    EXPECT_EQ(from_utf16(c.utf16), c.utf8) << testing::PrintToString(c.utf8);
  }
  // One U+FFFD per maximal invalid subsequence, as the decoder defines it.
  EXPECT_EQ(to_utf16("a\xe2\x82z"), u"a\ufffdz");
  EXPECT_EQ(to_utf16("\xff\xfe"), u"\ufffd\ufffd");
  EXPECT_EQ(to_utf16("\xed\xa0\x80"), u"\ufffd\ufffd\ufffd");  // an encoded surrogate
  // Unpaired surrogates (possible in Windows names) each become U+FFFD.
  EXPECT_EQ(from_utf16(std::u16string{u'a', char16_t{0xD800}, u'b'}),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(from_utf16(std::u16string{char16_t{0xDC00}, char16_t{0xD800}}),
            "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace utils::utf8
