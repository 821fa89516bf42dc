// The agent's name for the exception of the command-line parser that both programs share
// (cli/argument_parser.h): start-up lets it through to the program, which prints its text and
// exits with its status.
#pragma once

#include "cli/argument_parser.h"

namespace agent {

using cli::ArgumentParserExit;

}  // namespace agent
