// The read commands of nuv-assets, one table entry per read operation of the asset manager:
// ping, list, show, versions, version, latest, lock-info, deps, dependants, cat, scripts.
// The table is built once and only read; handlers run on the main thread.
#pragma once

#include <vector>

#include "assets_cli/command_types.h"

namespace assets_cli {

std::vector<CommandEntry> read_commands();

}  // namespace assets_cli
