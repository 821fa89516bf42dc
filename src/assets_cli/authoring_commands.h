// The authoring commands of nuv-assets, one table entry per authoring operation of the asset
// manager: create, delete, lock, unlock, save, publish, save-publish, status, current, depend,
// undepend, check-deps, archive, unarchive. Uploads show their bytes on a terminal. The table is
// built once and only read; handlers run on the main thread.
#pragma once

#include <vector>

#include "assets_cli/command_types.h"

namespace assets_cli {

std::vector<CommandEntry> authoring_commands();

}  // namespace assets_cli
