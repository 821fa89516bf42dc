#include "platform/hidden_file.h"

#include <windows.h>

#include <system_error>

namespace platform {

void set_hidden_attribute(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "GetFileAttributesW");
  }
  if (!SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "SetFileAttributesW");
  }
}

}  // namespace platform
