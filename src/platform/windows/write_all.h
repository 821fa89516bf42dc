// Writing a whole buffer to a Windows file handle. WriteFile takes a DWORD count and may write
// less than asked; callers that must write everything (a temporary file, a published bundle)
// loop through this one function. Windows only; safe from any thread for distinct handles.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace platform::windows {

// Writes all of `bytes` to `file` at its current position. ERROR_SUCCESS once everything is
// written; else the system's code for the write that failed (ERROR_DISK_FULL or
// ERROR_HANDLE_DISK_FULL for a full disk), or ERROR_WRITE_FAULT for a write that took nothing
// without an error, which would otherwise loop.
inline DWORD write_all(HANDLE file, std::string_view bytes) {
  // Pieces of at most 1 GiB: a DWORD counts them, and one piece is not held up by a huge buffer.
  constexpr std::size_t kLargestPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const auto piece = static_cast<DWORD>(std::min(bytes.size(), kLargestPiece));
    DWORD wrote = 0;
    if (!WriteFile(file, bytes.data(), piece, &wrote, nullptr)) return GetLastError();
    if (wrote == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(wrote);
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::windows
