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

}  // namespace utils::utf8
