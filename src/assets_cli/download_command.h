// The download command of nuv-assets: a version (by id, by name, or an asset's latest) and, unless
// turned off, its dependencies into an assets folder, with progress on standard error and
// SIGINT/SIGTERM cancelling cleanly. The table is built once and only read; the handler runs on the
// main thread.
#pragma once

#include <vector>

#include "assets_cli/command_types.h"

namespace assets_cli {

std::vector<CommandEntry> download_commands();

}  // namespace assets_cli
