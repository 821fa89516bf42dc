// nuv-assets from its command line to its exit status: parse, resolve the connection, open the
// asset manager, run one command. Status 0 on success, 1 on a failure (the error line on standard
// error), 2 on a usage error (the usage on standard error), 128 + the signal's number for a
// command that a signal cancelled (its error line too); help goes to standard output with 0.
// Never throws. Call once, on the main thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace assets_cli {

// `args` excludes the program name; `env` is the environment as the process received it.
int run_program(const std::vector<std::string>& args, const platform::Environment& env,
                std::ostream& out, std::ostream& err);

}  // namespace assets_cli
