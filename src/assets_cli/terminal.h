// Whether standard error is a terminal, and how wide it is: a progress line is redrawn in place
// only there, and only a line that fits on one row can be. Asks the system through
// platform/terminal.h at each call; safe from any thread.
#pragma once

#include "platform/environment.h"

namespace assets_cli {

struct TerminalInfo {
  bool is_terminal = false;
  int columns = 80;  // the terminal's own width; COLUMNS (else 80) when it gives none
};

TerminalInfo standard_error_terminal(const platform::Environment& env);

}  // namespace assets_cli
