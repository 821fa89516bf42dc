#include "utils/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

namespace utils {
namespace {

// Decodes with libpng's simplified reader; fails the test when the PNG is not 8-bit RGB.
std::string decode_rgb(const std::string& file, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  EXPECT_NE(image.format & PNG_FORMAT_FLAG_COLOR, 0u);
  image.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
  width = image.width;
  height = image.height;
  return pixels;
}

TEST(Png, DecodesBackToTheSamePixels) {
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case c : {Case{1, 1}, Case{3, 2}, Case{17, 5}, Case{640, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::string pixels;
    for (std::uint32_t i = 0; i < c.width * c.height * 3; ++i) {
      pixels.push_back(static_cast<char>((i * 37u + i / 7u) & 0xffu));
    }
    const std::string file = encode_png_rgb8(pixels + "extra bytes are ignored", c.width, c.height);
    ASSERT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::uint32_t width = 0, height = 0;
    EXPECT_EQ(decode_rgb(file, width, height), pixels);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(Png, RefusesShortOrEmptyImages) {
  EXPECT_THROW(encode_png_rgb8(std::string(11, 'x'), 2, 2), PngError);
  EXPECT_THROW(encode_png_rgb8("", 0, 0), PngError);
  EXPECT_THROW(encode_png_rgb8("", 0, 5), PngError);
  // libpng's own limits come back as an exception too, not a crash.
  EXPECT_THROW(encode_png_rgb8(std::string(3u * 2000000u, 'x'), 2000000, 1), PngError);
}

}  // namespace
}  // namespace utils
