#include "platform/safe_folder.h"

#include <random>
#include <utility>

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

SafeFolder::SafeFolder(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

TempFile::TempFile(std::intptr_t folder, std::filesystem::path folder_path, std::string name,
                   std::intptr_t fd)
    : folder_(folder), folder_path_(std::move(folder_path)), name_(std::move(name)), fd_(fd) {}

TempFile::TempFile(TempFile&& other) noexcept
    : folder_(other.folder_),
      folder_path_(std::move(other.folder_path_)),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = other.folder_;
    folder_path_ = std::move(other.folder_path_);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

}  // namespace platform
