#include "platform/arguments.h"

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The bytes as the shell passed them: UTF-8 in the locales the agent runs in.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace platform
