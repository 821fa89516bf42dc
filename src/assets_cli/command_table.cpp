#include "assets_cli/command_table.h"

#include "assets_cli/read_commands.h"

namespace assets_cli {

const std::vector<CommandEntry>& command_table() {
  // Each group of commands adds its entries here.
  static const std::vector<CommandEntry> table = read_commands();
  return table;
}

}  // namespace assets_cli
