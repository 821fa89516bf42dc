#include "utils/base64.h"

#include <array>
#include <cstdint>

namespace utils {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

// Both alphabets at once: "+" and "-" are 62, "/" and "_" are 63.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::uint8_t>(i);
    table[static_cast<unsigned char>(kUrlSafe[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kTable = make_table();

// Writes into a buffer sized once: a screen's PNG is megabytes.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (std::size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    o[0] = alphabet[(n >> 18) & 63];
    o[1] = alphabet[(n >> 12) & 63];
    o[2] = alphabet[(n >> 6) & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{in[0]} << 16;
    if (rest == 2) n |= std::uint32_t{in[1]} << 8;
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(n >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    if (pad) *o++ = '=';
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, true); }
std::string base64url_encode_unpadded(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::string base64_decode_lenient(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  auto* const begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* o = begin;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  bool padded = false;  // a "=" completed the last group: the text ends there
  std::size_t i = 0;
  while (i < n) {
    // Whole groups of four alphabet characters, the bulk of any real text (line ends and the
    // padding go through the character-wise rules below).
    while (quad_pos == 0 && i + 4 <= n) {
      const std::uint32_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                          d = kTable[in[i + 3]];
      if (((a | b | c | d) & 0x80u) != 0) break;
      const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<unsigned char>(group >> 16);
      o[1] = static_cast<unsigned char>(group >> 8);
      o[2] = static_cast<unsigned char>(group);
      o += 3;
      i += 4;
    }
    if (i >= n) break;
    const char ch = static_cast<char>(in[i++]);
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        padded = true;
        break;
      }
      continue;
    }
    const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == kInvalid) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        *o++ = static_cast<unsigned char>(((left << 2) | (v >> 4)) & 0xFF);
        left = v & 0x0Fu;
        quad_pos = 2;
        break;
      case 2:
        *o++ = static_cast<unsigned char>(((left << 4) | (v >> 2)) & 0xFF);
        left = v & 0x03u;
        quad_pos = 3;
        break;
      default:
        *o++ = static_cast<unsigned char>(((left << 6) | v) & 0xFF);
        left = 0;
        quad_pos = 0;
    }
  }
  out.resize(static_cast<std::size_t>(o - begin));
  if (!padded && quad_pos != 0) {
    if (quad_pos == 1) {
      throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                        std::to_string(out.size() / 3 * 4 + 1) +
                        ") cannot be 1 more than a multiple of 4");
    }
    throw Base64Error("Incorrect padding");
  }
  return out;
}

std::string base64url_decode_strict(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) throw Base64Error("Invalid base64url length");
  std::string padded;
  padded.reserve(text.size() + 3);
  for (char ch : text) {
    if (ch == '+' || ch == '/' || kTable[static_cast<unsigned char>(ch)] == kInvalid) {
      throw Base64Error("Invalid base64url character");
    }
    padded += ch;
  }
  while (padded.size() % 4 != 0) padded += '=';
  return base64_decode_lenient(padded);
}

}  // namespace utils
