// The whole command table of nuv-assets, in the order the help lists it. Built on first use
// (thread-safe) and only read afterwards.
#pragma once

#include <vector>

#include "assets_cli/command_types.h"

namespace assets_cli {

const std::vector<CommandEntry>& command_table();

}  // namespace assets_cli
