#include "platform/terminal.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

}  // namespace platform
