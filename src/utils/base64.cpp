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

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(n >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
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
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  for (char ch : text) {
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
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
        out += static_cast<char>(((left << 2) | (v >> 4)) & 0xFF);
        left = v & 0x0Fu;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>(((left << 4) | (v >> 2)) & 0xFF);
        left = v & 0x03u;
        quad_pos = 3;
        break;
      default:
        out += static_cast<char>(((left << 6) | v) & 0xFF);
        left = 0;
        quad_pos = 0;
    }
  }
  if (quad_pos == 1) {
    throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                      std::to_string(out.size() / 3 * 4 + 1) +
                      ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw Base64Error("Incorrect padding");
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
