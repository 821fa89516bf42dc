#include "assets_cli/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "agent/settings/option_parser.h"

namespace assets_cli {

TerminalInfo standard_error_terminal(const platform::Environment& env) {
  TerminalInfo info{.is_terminal = ::isatty(STDERR_FILENO) == 1,
                    .columns = agent::terminal_columns(env)};
  winsize size{};
  if (info.is_terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    info.columns = size.ws_col;
  }
  return info;
}

}  // namespace assets_cli
