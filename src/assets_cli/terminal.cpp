#include "assets_cli/terminal.h"

#include "cli/help_layout.h"
#include "platform/terminal.h"

namespace assets_cli {

TerminalInfo standard_error_terminal(const platform::Environment& env) {
  const platform::TerminalState terminal = platform::standard_error_terminal();
  TerminalInfo info{.is_terminal = terminal.is_terminal, .columns = cli::terminal_columns(env)};
  if (terminal.is_terminal && terminal.columns > 0) info.columns = terminal.columns;
  return info;
}

}  // namespace assets_cli
