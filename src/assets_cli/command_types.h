// The command table's value types: what one command of nuv-assets takes (positional arguments and
// options) and runs, and the parsed form of one invocation. Plain values, built once and then only
// read; safe to read from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/option_parser.h"

namespace asset_manager {
class AssetManager;
}

namespace assets_cli {

class Output;
struct CommandContext;

// A positional argument, named in upper case as the usage shows it ("ASSET").
struct PositionalArgument {
  std::string name{};
  std::string help{};
};

// One option of a command; a text option with `choices` accepts those values only.
struct CommandOption {
  agent::OptionSpec option{};
  std::vector<std::string> choices{};
};

// Runs a parsed command against the asset manager and writes its result. Throws on failure; the
// program turns the exception into the error line and the exit status.
using Handler = void (*)(CommandContext& context);

// One entry of the command table.
struct CommandEntry {
  std::string name{};
  std::string help{};
  std::vector<PositionalArgument> arguments{};
  std::vector<CommandOption> options{};
  Handler handler = nullptr;
};

// One command as given on the command line. Invariant: `arguments` holds exactly the names of
// entry->arguments, and `options` every destination of entry->options.
struct ParsedCommand {
  const CommandEntry* entry = nullptr;
  std::map<std::string, std::string, std::less<>> arguments{};
  std::map<std::string, agent::OptionValue, std::less<>> options{};

  // The positional argument of that name; throws std::out_of_range for a name the entry lacks.
  const std::string& argument(std::string_view name) const;
  // A flag option's value (false when the destination is not a flag).
  bool flag(std::string_view dest) const;
  // A text option's value; none when it was not given and has no default.
  std::optional<std::string> text(std::string_view dest) const;
};

// What a handler works with. The references outlive the handler call.
struct CommandContext {
  asset_manager::AssetManager& vam;
  const ParsedCommand& command;
  Output& output;
};

}  // namespace assets_cli
