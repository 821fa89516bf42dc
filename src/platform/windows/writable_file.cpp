#include "platform/writable_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/windows/wide_text.h"

namespace platform {

WritableFile open_regular_for_writing(const std::string& path) {
  // The name is UTF-8: through the wide forms, never the ANSI code page that narrow fopen uses.
  const std::wstring wide = windows::widen(path);
  // No FIFOs in the file system here; what is not a regular file (a folder, a device name) is
  // refused before the C runtime would empty or open it.
  std::error_code ec;
  const auto status = std::filesystem::status(std::filesystem::path(wide), ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return {.outcome = WritableOutcome::kNotRegular};
  }
  // "N": not inherited by the programs the agent starts.
  std::FILE* file = ::_wfopen(wide.c_str(), L"wbN");
  if (file == nullptr) return {.outcome = WritableOutcome::kFailed, .error = errno};
  return {.outcome = WritableOutcome::kOpened, .file = file};
}

}  // namespace platform
