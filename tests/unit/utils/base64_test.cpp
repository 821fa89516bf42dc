#include "utils/base64.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  const std::string bytes("hello>\xff", 7);
  EXPECT_EQ(base64_encode(bytes), "aGVsbG8+/w==");
  EXPECT_EQ(base64url_encode(bytes), "aGVsbG8-_w==");
  EXPECT_EQ(base64url_encode_unpadded(bytes), "aGVsbG8-_w");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(Base64, LenientDecodeSkipsForeignCharactersAndNeedsPadding) {
  const struct {
    const char* text;
    const char* bytes;  // nullptr: error expected
  } cases[] = {
      {"aGVs bG8-_w==", "hello>\xff"},
      {"aGVsbG8+/w==", "hello>\xff"},
      {"YWI=trailing", "ab"},  // decoding stops at the padding that completes a group
      {"YW\nI=", "ab"},
      {"", ""},
      {"YWI", nullptr},    // Incorrect padding
      {"YWJjZ", nullptr},  // one more than a multiple of 4
      {"Y===", nullptr},
      // Whole groups are decoded in bulk; anything else in a group goes the character-wise way.
      {"YWJj*ZGVm", "abcdef"},
      {"YW*JjZGVm", "abcdef"},
      {"=YWJjZGVm", "abcdef"},  // a "=" before two data characters is skipped
      {"YQ==YWJj", "a"},        // padding completes the group: the rest is not read
      {"YWJjZA==ZWZn", "abcd"},
      {"YWJjZ\nA=\n=", "abcd"},
      {"YWJjZGVmZ", nullptr},
  };
  for (const auto& c : cases) {
    if (c.bytes == nullptr) {
      EXPECT_THROW(base64_decode_lenient(c.text), Base64Error) << c.text;
    } else {
      EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
    }
  }
}

TEST(Base64, DecodesWhatEncodeWroteWithLineBreaks) {
  // Every length up to a few groups past a 76-character line, every byte value, wrapped the way
  // Python's XML-RPC peers send <base64>.
  for (std::size_t length = 0; length < 200; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>((i * 151u) & 0xFF));
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\n";
    EXPECT_EQ(base64_decode_lenient(wrapped), bytes) << length;
    EXPECT_EQ(base64_decode_lenient(base64url_encode(bytes)), bytes) << length;
  }
}

TEST(Base64, StrictUrlDecodeRejectsForeignCharacters) {
  EXPECT_EQ(base64url_decode_strict("aGVsbG8-_w"), "hello>\xff");
  EXPECT_EQ(base64url_decode_strict("YWI"), "ab");
  EXPECT_THROW(base64url_decode_strict("aGVs bG8"), Base64Error);
  EXPECT_THROW(base64url_decode_strict("aGVsbG8+/w"), Base64Error);
  EXPECT_THROW(base64url_decode_strict("YWJjZ"), Base64Error);
}

}  // namespace
}  // namespace utils
