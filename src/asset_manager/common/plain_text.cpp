#include "asset_manager/common/plain_text.h"

#include <cstdint>

#include "utils/utf8.h"

namespace asset_manager {
namespace {

// Decodes the code point starting at `at`; `length` gets its byte count. Overlong forms,
// surrogates and values above U+10FFFF decode as they are; any other broken byte is a stray U+FFFD
// of length 1, which is then never white space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto c = utils::utf8::decode(text, at, utils::utf8::Form::kLoose);
  length = c.valid ? c.length : 1;
  return c.valid ? c.code_point : 0xFFFD;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_white_space(char32_t c) {
  return c == ' ' || c == '\t' || is_line_break(c) || c == 0x1F || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view strip_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && utils::utf8::is_continuation(text[start])) --start;
    std::size_t length = 0;
    const char32_t c = decode_at(text, start, length);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t line_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, at, length);
    if (!is_line_break(c)) {
      at += length;
      continue;
    }
    lines.push_back(text.substr(line_start, at - line_start));
    at += length;
    if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
    line_start = at;
  }
  if (line_start < text.size()) lines.push_back(text.substr(line_start));
  return lines;
}

}  // namespace asset_manager
