// Whether the process's standard error is a terminal (a console on Windows), and its width.
// Asks the system anew at each call; safe from any thread.
#pragma once

namespace platform {

struct TerminalState {
  bool is_terminal = false;
  int columns = 0;  // the terminal's width in columns; 0 when it is none or gives none
};

TerminalState standard_error_terminal();

}  // namespace platform
