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

// A screen-like picture: flat bands (where "up" wins), horizontal gradients (where "sub" wins)
// and noise, so that the per-row choice takes both filters; every byte value occurs.
std::string mixed_pixels(std::uint32_t width, std::uint32_t height) {
  std::string pixels(std::size_t{width} * height * 3, '\0');
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = (std::size_t{y} * width + x) * 3;
      for (std::uint32_t c = 0; c < 3; ++c) {
        noise = noise * 1103515245u + 12345u;
        const unsigned value = (y / 4) % 3 == 0   ? 200u + c
                               : (y / 4) % 3 == 1 ? x * (c + 1) + y
                                                  : noise >> 24;
        pixels[at + c] = static_cast<char>(value & 0xFFu);
      }
    }
  }
  return pixels;
}

TEST(Png, EveryFilterAndLevelDecodesToTheSamePixels) {
  struct Case {
    std::uint32_t width, height;
  };
  const utils::PngFilter filters[] = {PngFilter::kNone, PngFilter::kSub, PngFilter::kUp,
                                      PngFilter::kSubOrUp};
  for (const Case c : {Case{1, 1}, Case{1, 9}, Case{2, 1}, Case{5, 13}, Case{333, 47}}) {
    const std::string pixels = mixed_pixels(c.width, c.height);
    for (const PngFilter filter : filters) {
      for (const int level : {0, 1, 6, 12}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " filter " +
                     std::to_string(static_cast<int>(filter)) + " level " + std::to_string(level));
        const std::string file =
            encode_png_rgb8(pixels, c.width, c.height, PngTuning{.level = level, .filter = filter});
        std::uint32_t width = 0, height = 0;
        EXPECT_EQ(decode_rgb(file, width, height), pixels);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
      }
    }
  }
}

TEST(Png, LargestScreenDecodesToTheSamePixels) {
  // 8K UHD, the largest screen in common use: about 100 MB of pixels.
  constexpr std::uint32_t kWidth = 7680, kHeight = 4320;
  const std::string pixels = mixed_pixels(kWidth, kHeight);
  const std::string file = encode_png_rgb8(pixels, kWidth, kHeight);
  EXPECT_LT(file.size(), pixels.size());
  std::uint32_t width = 0, height = 0;
  EXPECT_TRUE(decode_rgb(file, width, height) == pixels);  // no 100 MB diff on failure
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
}

TEST(Png, RefusesShortOrEmptyImages) {
  EXPECT_THROW(encode_png_rgb8(std::string(11, 'x'), 2, 2), PngError);
  EXPECT_THROW(encode_png_rgb8("", 0, 0), PngError);
  EXPECT_THROW(encode_png_rgb8("", 0, 5), PngError);
  // Beyond what PNG readers take by default, however many bytes there are.
  EXPECT_THROW(encode_png_rgb8(std::string(3u * 2000000u, 'x'), 2000000, 1), PngError);
  EXPECT_THROW(
      encode_png_rgb8(std::string(3u * (kMaxPngDimension + 1), 'x'), 1, kMaxPngDimension + 1),
      PngError);
  EXPECT_NO_THROW(encode_png_rgb8(std::string(3u * kMaxPngDimension, 'x'), kMaxPngDimension, 1));
  EXPECT_THROW(encode_png_rgb8("xxx", 1, 1, PngTuning{.level = 13, .filter = PngFilter::kUp}),
               PngError);
}

}  // namespace
}  // namespace utils
