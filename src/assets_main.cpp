// nuv-assets: the Versioned Asset Manager of a NUV server from a shell.
#include <iostream>
#include <string>
#include <vector>

#include "assets_cli/program.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return assets_cli::run_program(args, platform::read_environment(), std::cout, std::cerr);
  } catch (...) {
    // Only allocation can fail before run_program, which catches everything itself.
    return 1;
  }
}
