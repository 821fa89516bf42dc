#include "platform/safe_folder.h"

#include <random>

namespace platform {

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || name.size() != kTemporaryPrefix.size() + 16) {
    return false;
  }
  for (const char c : name.substr(kTemporaryPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_temporary_name() {
  // Sixteen random hexadecimal digits; a clash is refused by the exclusive create and retried.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = random();
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < 16; ++i) {
    name += kHex[bits & 0xF];
    bits >>= 4;
  }
  return name;
}

}  // namespace platform
