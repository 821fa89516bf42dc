#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

TerminalState standard_error_terminal() {
  TerminalState state{.is_terminal = ::isatty(STDERR_FILENO) == 1};
  winsize size{};
  if (state.is_terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    state.columns = size.ws_col;
  }
  return state;
}

void write_standard_error(std::span<const std::string_view> pieces) {
  for (const std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
