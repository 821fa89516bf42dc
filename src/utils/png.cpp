#include "utils/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace utils {
namespace {

// libpng reports errors by longjmp. The jump lands in `write_rows`, whose frame and the libpng
// frames it calls hold nothing with a destructor, so no C++ object is skipped.
struct ErrorText {
  char text[256] = {};
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
void flush_nothing(png_structp) {}

struct WriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStruct() { png_destroy_write_struct(&png, &info); }
};

bool write_rows(png_structp png, png_infop info, png_const_bytep pixels, std::uint32_t width,
                std::uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row_bytes = std::size_t{width} * 3u;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + row_bytes * y);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::string encode_png_rgb8(std::string_view pixels, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) throw PngError("image has no pixels");
  const std::uint64_t row_bytes = std::uint64_t{width} * 3u;
  if (row_bytes * height > pixels.size()) {
    throw PngError("not enough image data: " + std::to_string(pixels.size()) + " bytes for " +
                   std::to_string(width) + "x" + std::to_string(height) + " RGB pixels");
  }
  ErrorText error;
  WriteStruct w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (w.png == nullptr) throw PngError("cannot create PNG writer");
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) throw PngError("cannot create PNG header");

  std::string out;
  out.reserve(static_cast<std::size_t>(row_bytes * height / 4 + 1024));
  png_set_write_fn(w.png, &out, append_to_string, flush_nothing);
  if (!write_rows(w.png, w.info, reinterpret_cast<png_const_bytep>(pixels.data()), width, height)) {
    throw PngError(error.text);
  }
  return out;
}

}  // namespace utils
