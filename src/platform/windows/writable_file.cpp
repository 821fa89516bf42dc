#include "platform/writable_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform {

WritableFile open_regular_for_writing(const std::string& path) {
  // No FIFOs in the file system here; what is not a regular file (a folder, a device name) is
  // refused before the C runtime would empty or open it.
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(path), ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return {.outcome = WritableOutcome::kNotRegular};
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return {.outcome = WritableOutcome::kFailed, .error = errno};
  return {.outcome = WritableOutcome::kOpened, .file = file};
}

}  // namespace platform
