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
  };
  for (const auto& c : cases) {
    if (c.bytes == nullptr) {
      EXPECT_THROW(base64_decode_lenient(c.text), Base64Error) << c.text;
    } else {
      EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
    }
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
