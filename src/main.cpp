// nuv-agent: joins this test machine to a NUV server as one execution environment.
#include <string>
#include <vector>

#include "agent/program.h"  // also platform::read_environment

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return agent::run_program(args, platform::read_environment());
}
