// Program entry: runs the agent from its command line and environment and returns the exit status.
// Called once, on the main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace agent {

using Environment = std::map<std::string, std::string>;

// `args` excludes the program name. Returns the process exit status.
int run_program(const std::vector<std::string>& args, const Environment& environment);

}  // namespace agent
