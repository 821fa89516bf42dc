#include "utils/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/file_status.h"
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

std::string fold_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string decode_text(std::string_view bytes) {
  if (const auto bad = first_invalid_utf8(bytes)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[*bad]));
    throw InvalidUtf8Error("'utf-8' codec can't decode byte " + std::string(hex) + " in position " +
                           std::to_string(*bad) + ": " + utf8_reason(bytes, *bad));
  }
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  return fold_line_ends(bytes);
}

std::string read_bytes(const std::string& path) {
  platform::FileKind kind;
  try {
    kind = platform::file_status(path).kind;
  } catch (const std::system_error& error) {
    throw TextFileError(errno_text(error.code().value(), path));
  }
  if (kind == platform::FileKind::kDirectory) throw TextFileError(errno_text(EISDIR, path));
  if (kind != platform::FileKind::kRegular) {
    throw TextFileError("Not a regular file: '" + path + "'");
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw TextFileError(errno_text(errno, path));
  std::string out;
  char buffer[1 << 16];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    out.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) throw TextFileError(errno_text(errno ? errno : EIO, path));
  return out;
}

std::string read_text(const std::string& path) { return decode_text(read_bytes(path)); }

void write_text(const std::string& path, std::string_view text) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw TextFileError(errno_text(errno, path));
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
