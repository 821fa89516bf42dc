#include "agent/program.h"

#include <iostream>

namespace agent {

int run_program(const std::vector<std::string>& /*args*/, const Environment& /*environment*/) {
  std::cerr << "nuv-agent: start-up is not part of this build yet\n";
  return 1;
}

}  // namespace agent
