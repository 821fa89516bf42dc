#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

TerminalState standard_error_terminal() {
  TerminalState state{.is_terminal = ::isatty(STDERR_FILENO) == 1};
  winsize size{};
  if (state.is_terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    state.columns = size.ws_col;
  }
  return state;
}

}  // namespace platform
