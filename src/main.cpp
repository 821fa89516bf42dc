// nuv-agent: joins this test machine to a NUV server as one execution environment.
#include <string>
#include <vector>

#include "agent/program.h"  // also platform::read_environment
#include "platform/arguments.h"

int main(int argc, char** argv) {
  try {
    // UTF-8 on every platform: a settings file or suite folder outside the ANSI code page keeps
    // its name on Windows.
    const std::vector<std::string> args = platform::program_arguments(argc, argv);
    return agent::run_program(args, platform::read_environment());
  } catch (...) {
    // Only allocation can fail before run_program, which catches everything itself.
    return 1;
  }
}
