#include "assets_cli/command_table.h"

#include <utility>

#include "assets_cli/authoring_commands.h"
#include "assets_cli/download_command.h"
#include "assets_cli/read_commands.h"

namespace assets_cli {

const std::vector<CommandEntry>& command_table() {
  // Each group of commands adds its entries here.
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries = read_commands();
    for (CommandEntry& entry : download_commands()) entries.push_back(std::move(entry));
    for (CommandEntry& entry : authoring_commands()) entries.push_back(std::move(entry));
    return entries;
  }();
  return table;
}

}  // namespace assets_cli
