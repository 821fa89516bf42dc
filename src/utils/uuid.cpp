#include "utils/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstddef>
#include <stdexcept>

namespace utils {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hyphenated(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.starts_with("urn:")) text.remove_prefix(4);
  if (text.starts_with("uuid:")) text.remove_prefix(5);
  while (!text.empty() && (text.front() == '{' || text.back() == '}')) {
    if (text.front() == '{') text.remove_prefix(1);
    if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  }
  std::string digits;
  for (const char c : text) {
    if (c == '-') continue;
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digits += static_cast<char>(c | 0x20);
    } else {
      return std::nullopt;
    }
  }
  if (digits.size() != 32) return std::nullopt;
  return hyphenated(digits);
}

std::string random_uuid4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("No random bytes available");
  }
  // Version 4 in the high nibble of byte 6, the RFC 4122 variant in the top bits of byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string digits;
  for (const unsigned char byte : b) {
    digits += kHex[byte >> 4];
    digits += kHex[byte & 0x0F];
  }
  return hyphenated(digits);
}

}  // namespace utils
