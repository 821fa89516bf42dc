// PNG encoding of raw 8-bit RGB pixels, in memory: one pass of per-row filtering, the zlib stream
// made by libdeflate in one call, one IDAT chunk. Pure functions: safe from any thread.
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

// Width and height above this are refused (libpng's default reading limit: a PNG wider or taller
// is refused by common readers anyway).
inline constexpr std::uint32_t kMaxPngDimension = 1'000'000;

// `pixels` holds width*height*3 bytes: red, green, blue, rows top to bottom, each row left to
// right; bytes beyond that are ignored. Returns the PNG file's bytes (8-bit RGB, no alpha).
std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height);

// The row filters the encoder can use: one for every row, or per row the cheaper of "sub" and "up"
// (the default). Other choices are there for the benchmark that picked the default.
enum class PngFilter { kNone, kSub, kUp, kSubOrUp };
struct PngTuning {
  int level;  // libdeflate's compression level, 0 (stored) to 12
  PngFilter filter;
};
std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                            PngTuning tuning);

}  // namespace utils
