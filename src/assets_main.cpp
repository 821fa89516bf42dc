// nuv-assets: the Versioned Asset Manager of a NUV server from a shell.
#include <iostream>
#include <string>
#include <vector>

#include "assets_cli/program.h"
#include "platform/arguments.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args = platform::program_arguments(argc, argv);
    return assets_cli::run_program(args, platform::read_environment(), std::cout, std::cerr);
  } catch (...) {
    // Only allocation can fail before run_program, which catches everything itself.
    return 1;
  }
}
