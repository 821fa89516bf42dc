#include "platform/private_files.h"

#include <cerrno>

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include "platform/windows/long_path.h"
#include "platform/windows/wide_text.h"

namespace platform {

std::FILE* open_for_append(const std::string& path) {
  // "N": the C runtime opens the handle as not inheritable.
  return _wfopen(windows::widen(path).c_str(), L"abN");
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
  return _wfopen(windows::long_path_form(path).c_str(), L"rbN");
}

std::FILE* open_regular_for_reading(const std::filesystem::path& path) {
  // No FIFOs in the file system here; what is not a regular file (a folder, a device name) is
  // refused before it is opened.
  const std::wstring api = windows::long_path_form(path);
  if (api != path.native()) {
    // The C runtime's stat takes no "\\?\" form (its "?" reads as a wildcard), and a path that
    // long needs it; that form names no device, so the attributes tell a folder from a file.
    const DWORD attributes = GetFileAttributesW(api.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
      return nullptr;
    }
    return _wfopen(api.c_str(), L"rbN");
  }
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!error && !std::filesystem::is_regular_file(status)) {
    errno = std::filesystem::is_directory(status) ? EISDIR : EINVAL;
    return nullptr;
  }
  return open_for_reading(path);  // read only: nothing is written through it
}

std::intptr_t open_private_socket(int family, int type, int protocol) {
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

void keep_from_child_processes(std::intptr_t native_handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace platform
