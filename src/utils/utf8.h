// Decoding UTF-8 one character at a time. Only the mechanism: each caller decides what to do with
// bytes that are not valid (replace, escape, refuse, pass through). Pure functions: safe from any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils::utf8 {

// Which byte sequences count as a character.
enum class Form {
  // Well-formed UTF-8 as Unicode defines it: no overlong forms, no UTF-16 surrogates
  // (U+D800..U+DFFF), nothing above U+10FFFF.
  kStrict,
  // Any lead byte from 0xC0 up announces a sequence of 2, 3 or 4 bytes (by its high bits, 0xF8
  // and above as 4) whose continuation bytes are 0x80..0xBF; the value is assembled without
  // checking overlong forms, surrogates or range.
  kLoose,
};

struct Decoded {
  bool valid = false;
  // The code point when `valid`; 0 otherwise.
  char32_t code_point = 0;
  // Bytes of the character when `valid`; otherwise the bytes of the longest start of a sequence
  // that could still have been completed (at least 1, at most 3): Unicode's "maximal subpart",
  // which is what one U+FFFD stands for when replacing.
  std::size_t length = 1;
};

// The character that starts at text[pos]; pos must be below text.size().
Decoded decode(std::string_view text, std::size_t pos, Form form = Form::kStrict);

// The length a byte announces when it starts a sequence: 1 for ASCII and for bytes that cannot
// start one (continuation bytes 0x80..0xBF), else 2, 3 or 4 by its high bits.
constexpr std::size_t announced_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Whether the byte continues a sequence (10xxxxxx) rather than starting a character.
constexpr bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Where to cut `text` to at most `limit` bytes without splitting a character: `limit` backed up
// over at most three continuation bytes (the whole size when the text is no longer).
constexpr std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  for (int i = 0; i < 3 && end > 0 && is_continuation(text[end]); ++i) --end;
  return end;
}

// Appends the UTF-8 bytes of `code_point` (up to U+10FFFF; surrogates are encoded as they are,
// unchecked: the caller decides what it accepts).
void append_utf8(std::string& out, char32_t code_point);

// `text` in UTF-16 (what Windows names files in); each maximal invalid subsequence of strict
// UTF-8 becomes one U+FFFD.
std::u16string to_utf16(std::string_view text);

// UTF-16 `text` in UTF-8; an unpaired surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string from_utf16(std::u16string_view text);

}  // namespace utils::utf8
