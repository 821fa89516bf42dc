// PNG encoding of raw 8-bit RGB pixels (libpng, default compression), in memory.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace utils {

// Thrown when the pixels cannot be encoded (too few bytes, an empty or oversized image).
class PngError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `pixels` holds width*height*3 bytes: red, green, blue, rows top to bottom, each row left to
// right; bytes beyond that are ignored. Returns the PNG file's bytes (8-bit RGB, no alpha).
std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height);

}  // namespace utils
