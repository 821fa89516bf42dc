#include "utils/png.h"

#include <libdeflate.h>

#include <cstring>
#include <memory>

namespace utils {
namespace {

// Chosen with bench/png_bench on a desktop-like screen (text, flat areas, a photo): per-row
// choice between "sub" and "up" costs a few ms over a fixed filter and is what brings the size
// under PIL's (adaptive filters, zlib level 6); libdeflate's level 6 is the lowest that does.
constexpr int kDefaultLevel = 6;
constexpr PngFilter kDefaultFilter = PngFilter::kSubOrUp;

constexpr std::size_t kMaxChunkData = 0x7fffffffu;  // a chunk length is a 31-bit number
constexpr std::size_t kBytesPerPixel = 3;
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

enum FilterType : unsigned char { kNoneType = 0, kSubType = 1, kUpType = 2 };

void put_u32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Completes the chunk whose data already sits at out[at + 8, at + 8 + size): length, type, CRC
// (over type and data). Returns the offset just past the chunk.
std::size_t seal_chunk(std::string& out, std::size_t at, const char (&type)[5], std::size_t size) {
  unsigned char* chunk = bytes(out) + at;
  put_u32(chunk, static_cast<std::uint32_t>(size));
  std::memcpy(chunk + 4, type, 4);
  put_u32(chunk + 8 + size, libdeflate_crc32(0, chunk + 4, size + 4));
  return at + 12 + size;
}

// A byte's cost in the usual filter heuristic: the residual's distance from zero, read signed.
inline std::uint32_t cost(unsigned char residual) {
  return residual < 128 ? residual : 256u - residual;
}

// The cheaper of "sub" and "up" for one row, judged by the sum of |residual| (libpng's and PIL's
// heuristic, restricted to the two filters that vectorise).
FilterType cheaper_of_sub_and_up(const unsigned char* row, const unsigned char* above,
                                 std::size_t n) {
  std::uint32_t sub = 0, up = 0;
  for (std::size_t i = 0; i < kBytesPerPixel; ++i) {
    sub += cost(row[i]);
    up += cost(static_cast<unsigned char>(row[i] - above[i]));
  }
  for (std::size_t i = kBytesPerPixel; i < n; ++i) {
    sub += cost(static_cast<unsigned char>(row[i] - row[i - kBytesPerPixel]));
    up += cost(static_cast<unsigned char>(row[i] - above[i]));
  }
  return up < sub ? kUpType : kSubType;
}

void filter_row(FilterType type, const unsigned char* row, const unsigned char* above,
                std::size_t n, unsigned char* out) {
  out[0] = type;
  ++out;
  switch (type) {
    case kNoneType:
      std::memcpy(out, row, n);
      break;
    case kSubType:
      std::memcpy(out, row, kBytesPerPixel);
      for (std::size_t i = kBytesPerPixel; i < n; ++i) {
        out[i] = static_cast<unsigned char>(row[i] - row[i - kBytesPerPixel]);
      }
      break;
    case kUpType:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(row[i] - above[i]);
      break;
  }
}

FilterType row_filter(PngFilter filter, const unsigned char* row, const unsigned char* above,
                      std::size_t n) {
  switch (filter) {
    case PngFilter::kNone:
      return kNoneType;
    case PngFilter::kSub:
      return kSubType;
    case PngFilter::kUp:
      return above == nullptr ? kNoneType : kUpType;
    case PngFilter::kSubOrUp:
      return above == nullptr ? kSubType : cheaper_of_sub_and_up(row, above, n);
  }
  return kNoneType;
}

// The image data before compression: each row is its filter type byte and its residuals.
std::string filtered_rows(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                          PngFilter filter) {
  const std::size_t n = std::size_t{width} * kBytesPerPixel;
  std::string out((n + 1) * height, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(pixels.data());
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* row = in + n * y;
    const unsigned char* above = y == 0 ? nullptr : row - n;
    filter_row(row_filter(filter, row, above, n), row, above, n, bytes(out) + (n + 1) * y);
  }
  return out;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The zlib stream is written straight into `out` after the header, as one IDAT chunk; a stream
// longer than a chunk may hold is cut into several afterwards.
void append_image_data(std::string& out, std::string_view filtered, int level) {
  const std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(level));
  if (!compressor) throw PngError("cannot create the PNG compressor");
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered.size());
  const std::size_t at = out.size();
  out.resize(at + 12 + bound + 12);
  const std::size_t size = libdeflate_zlib_compress(compressor.get(), filtered.data(),
                                                    filtered.size(), bytes(out) + at + 8, bound);
  if (size == 0) throw PngError("PNG compression failed");
  if (size <= kMaxChunkData) {
    out.resize(seal_chunk(out, at, "IDAT", size));
    return;
  }
  const std::string stream = out.substr(at + 8, size);
  out.resize(at);
  for (std::size_t done = 0; done < stream.size(); done += kMaxChunkData) {
    const std::size_t part = std::min(kMaxChunkData, stream.size() - done);
    const std::size_t start = out.size();
    out.resize(start + 12 + part);
    std::memcpy(bytes(out) + start + 8, stream.data() + done, part);
    seal_chunk(out, start, "IDAT", part);
  }
}

}  // namespace

std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height) {
  return encode_png_rgb8(pixels, width, height,
                         PngTuning{.level = kDefaultLevel, .filter = kDefaultFilter});
}

std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height,
                            PngTuning tuning) {
  if (width == 0 || height == 0) throw PngError("image has no pixels");
  if (width > kMaxPngDimension || height > kMaxPngDimension) {
    throw PngError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels is larger than " + std::to_string(kMaxPngDimension) +
                   " in one direction");
  }
  const std::uint64_t row_bytes = std::uint64_t{width} * kBytesPerPixel;
  if (row_bytes * height > pixels.size()) {
    throw PngError("not enough image data: " + std::to_string(pixels.size()) + " bytes for " +
                   std::to_string(width) + "x" + std::to_string(height) + " RGB pixels");
  }
  if (tuning.level < 0 || tuning.level > 12) throw PngError("PNG level must be 0 to 12");

  std::string out(sizeof kSignature + 12 + 13, '\0');
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  unsigned char* header = bytes(out) + sizeof kSignature + 8;
  put_u32(header, width);
  put_u32(header + 4, height);
  header[8] = 8;   // bits per sample
  header[9] = 2;   // colour type: RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering, one type byte per row
  header[12] = 0;  // no interlace
  seal_chunk(out, sizeof kSignature, "IHDR", 13);

  append_image_data(out, filtered_rows(pixels, width, height, tuning.filter), tuning.level);

  const std::size_t end = out.size();
  out.resize(end + 12);
  seal_chunk(out, end, "IEND", 0);
  return out;
}

}  // namespace utils
