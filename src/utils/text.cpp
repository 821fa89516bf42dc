#include "utils/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/file_status.h"
#include "platform/private_files.h"
#include "platform/writable_file.h"
#include "utils/path_text.h"
#include "utils/utf8.h"

namespace utils::text {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string errno_text(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path + "'";
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Why the byte at `pos` breaks UTF-8, in the words Python's codec uses.
std::string utf8_reason(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0xC2 || b0 > 0xF4) return "invalid start byte";
  const std::size_t need = utf8::announced_length(b0);
  return pos + need > bytes.size() ? "unexpected end of data" : "invalid continuation byte";
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = utf8::decode(bytes, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return std::nullopt;
}

namespace {

// CR LF and lone CR become LF, in the text's own buffer (the text only shrinks); the first
// `skip` bytes are dropped on the way.
void fold_line_ends_in_place(std::string& text, std::size_t skip) {
  std::size_t out = 0;
  for (std::size_t i = skip; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

}  // namespace

std::string printable_cut(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  for (const char c : text.substr(0, limit)) out += (c >= ' ' && c <= '~') ? c : '?';
  if (text.size() > limit) out += "...";
  return out;
}

std::string fold_line_ends(std::string_view text) {
  std::string out(text);
  fold_line_ends_in_place(out, 0);
  return out;
}

std::string decode_text(std::string_view bytes) { return decode_text_in_place(std::string(bytes)); }

std::string decode_text_in_place(std::string bytes) {
  if (const auto bad = first_invalid_utf8(bytes)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[*bad]));
    throw InvalidUtf8Error("'utf-8' codec can't decode byte " + std::string(hex) + " in position " +
                           std::to_string(*bad) + ": " + utf8_reason(bytes, *bad));
  }
  fold_line_ends_in_place(bytes, bytes.starts_with(kBom) ? kBom.size() : 0);
  return bytes;
}

std::string read_bytes(const std::string& path, std::optional<std::size_t> max_bytes) {
  const std::filesystem::path file_path = path_text::to_path(path);
  platform::FileKind kind;
  try {
    kind = platform::file_status(file_path).kind;
  } catch (const std::system_error& error) {
    throw TextFileError(errno_text(error.code().value(), path));
  }
  if (kind == platform::FileKind::kDirectory) throw TextFileError(errno_text(EISDIR, path));
  if (kind != platform::FileKind::kRegular) {
    throw TextFileError("Not a regular file: '" + path + "'");
  }
  std::unique_ptr<std::FILE, FileCloser> file(platform::open_for_reading(file_path));
  if (!file) throw TextFileError(errno_text(errno, path));
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file_path, size_error);
  const auto too_large = [&](std::uintmax_t bytes) {
    return FileTooLargeError("File of " + std::to_string(bytes) + " bytes is larger than " +
                             std::to_string(*max_bytes) + " bytes: '" + path + "'");
  };
  if (!size_error && max_bytes && size > *max_bytes) throw too_large(size);
  // One buffer of the size the file had when opened, filled in place; a file that has grown
  // since (or reports no size, like those of /proc) is read on in blocks, within the limit.
  std::string out(size_error ? 0 : static_cast<std::size_t>(size), '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    const std::size_t got = std::fread(out.data() + used, 1, out.size() - used, file.get());
    if (got == 0) break;
    used += got;
  }
  if (used == out.size()) {
    char block[1 << 16];
    while (const std::size_t got = std::fread(block, 1, sizeof block, file.get())) {
      if (max_bytes && used + got > *max_bytes) throw too_large(used + got);
      out.append(block, got);
      used += got;
    }
  }
  if (std::ferror(file.get())) throw TextFileError(errno_text(errno ? errno : EIO, path));
  out.resize(used);
  return out;
}

std::string read_text(const std::string& path, std::optional<std::size_t> max_bytes) {
  return decode_text_in_place(read_bytes(path, max_bytes));
}

void write_text(const std::string& path, std::string_view text) {
  const platform::WritableFile opened = platform::open_regular_for_writing(path);
  if (opened.outcome == platform::WritableOutcome::kNotRegular) {
    throw TextFileError("Not a regular file: '" + path + "'");
  }
  if (opened.outcome != platform::WritableOutcome::kOpened) {
    throw TextFileError(errno_text(opened.error, path));
  }
  std::unique_ptr<std::FILE, FileCloser> file(opened.file);
  std::string out(kBom);
  out.reserve(kBom.size() + text.size());
  for (char c : text) {
    if (c == '\n') {
      out += kLineEnd;
    } else {
      out += c;
    }
  }
  if (std::fwrite(out.data(), 1, out.size(), file.get()) != out.size()) {
    throw TextFileError(errno_text(errno ? errno : EIO, path));
  }
  FILE* raw = file.release();
  if (std::fclose(raw) != 0) throw TextFileError(errno_text(errno ? errno : EIO, path));
}

}  // namespace utils::text
