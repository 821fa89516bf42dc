// Whether the process's standard error is a terminal (a console on Windows), and its width;
// writing bytes to it unchanged. Asks the system anew at each call; safe from any thread (writes
// from several threads may interleave: callers that need whole lines serialise them).
#pragma once

#include <span>
#include <string_view>

namespace platform {

struct TerminalState {
  bool is_terminal = false;
  int columns = 0;  // the terminal's width in columns; 0 when it is none or gives none
};

TerminalState standard_error_terminal();

// Writes `pieces` one after the other to the standard error stream exactly as they are (no line
// end translation) and flushes it. Errors are ignored: there is nowhere left to report them.
void write_standard_error(std::span<const std::string_view> pieces);

}  // namespace platform
