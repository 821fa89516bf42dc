#include "platform/terminal.h"

#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace platform {

TerminalState standard_error_terminal() {
  // A console handle answers GetConsoleMode; a file, a pipe or the NUL device does not (the C
  // runtime's _isatty takes NUL for a terminal).
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  TerminalState state;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return state;
  }
  state.is_terminal = true;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(handle, &info)) {
    // The visible window, not the (often much wider) screen buffer.
    state.columns = info.srWindow.Right - info.srWindow.Left + 1;
  }
  return state;
}

void write_standard_error(std::span<const std::string_view> pieces) {
  // Through the handle, not the C runtime's text-mode stream: lines already end in "\r\n".
  std::fflush(stderr);
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stderr)));
  if (handle == INVALID_HANDLE_VALUE) return;
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
      if (!WriteFile(handle, piece.data(), chunk, &written, nullptr) || written == 0) return;
      piece.remove_prefix(written);
    }
  }
}

}  // namespace platform
