// The program's command-line arguments as UTF-8 text. On Windows the `argv` that main receives
// is in the ANSI code page, where a path outside it is lost; the arguments are read again from
// the wide command line there. Call from main (reads the process's command line); safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments after the program name.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace platform
