#include "utils/utf8.h"

namespace utils::utf8 {
namespace {

// The range the second byte of a strict sequence must fall in; it alone rules out overlong
// forms (0xE0, 0xF0), surrogates (0xED) and code points above U+10FFFF (0xF4).
struct SecondByte {
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
};

SecondByte second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {};
  }
}

bool starts_strict_sequence(unsigned char lead) { return lead >= 0xC2 && lead <= 0xF4; }

}  // namespace

Decoded decode(std::string_view text, std::size_t pos, Form form) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {.valid = true, .code_point = lead, .length = 1};
  const std::size_t length = announced_length(lead);
  const bool strict = form == Form::kStrict;
  if (length == 1 || (strict && !starts_strict_sequence(lead))) return {};

  const SecondByte second = strict ? second_byte_range(lead) : SecondByte{};
  // Low bits of the lead byte: 5, 4 or 3 of them for sequences of 2, 3 or 4 bytes.
  char32_t value = lead & (0x3Fu >> (length - 1));
  std::size_t k = 1;
  for (; k < length && pos + k < text.size(); ++k) {
    const unsigned char b = byte(pos + k);
    const bool fits =
        k == 1 ? b >= second.lo && b <= second.hi : is_continuation(static_cast<char>(b));
    if (!fits) break;
    value = (value << 6) | (b & 0x3Fu);
  }
  if (k < length) return {.length = k};
  return {.valid = true, .code_point = value, .length = length};
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode(text, pos);
    pos += d.length;
    const char32_t c = d.valid ? d.code_point : kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace utils::utf8
