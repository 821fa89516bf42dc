// Program entry: runs the agent from its command line and environment and returns the exit status.
// Called once, on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"

namespace agent {

// Variable name to value, as the process received them.
using Environment = platform::Environment;

// `args` excludes the program name. Returns the process exit status.
int run_program(const std::vector<std::string>& args, const Environment& environment);

}  // namespace agent
