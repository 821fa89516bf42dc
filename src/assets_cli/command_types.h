// The command table's value types: what one command of nuv-assets takes (positional arguments and
// options) and runs, and the parsed form of one invocation. Plain values, built once and then only
// read; safe to read from any thread.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/syntax.h"

namespace asset_manager {
class AssetManager;
}

namespace assets_cli {

class Output;
struct CommandContext;

// Runs a parsed command against the asset manager and writes its result. Throws on failure; the
// program turns the exception into the error line and the exit status.
using Handler = void (*)(CommandContext& context);

struct ParsedCommand;
// Refuses a combination of arguments and options that the table cannot express (say, a thing
// named either by an option or by arguments, not both): gives the usage error's message, or none.
using Check = std::optional<std::string> (*)(const ParsedCommand& command);

// One entry of the command table: what the parser reads of the command, and what runs it.
struct CommandEntry {
  cli::SubcommandSpec syntax{};
  Handler handler = nullptr;
  Check check = nullptr;  // none: every combination that parses is accepted
};

// One command as given on the command line. Invariant: `arguments` holds every required positional
// argument of entry->syntax and the optional ones that were given, and `options` every destination
// of its options.
struct ParsedCommand {
  const CommandEntry* entry = nullptr;
  std::map<std::string, std::string, std::less<>> arguments{};
  std::map<std::string, cli::OptionValue, std::less<>> options{};

  // The positional argument of that name; throws std::out_of_range for a name the entry lacks.
  const std::string& argument(std::string_view name) const;
  // An optional positional argument; none when it was left out.
  std::optional<std::string> optional_argument(std::string_view name) const;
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
  // Where progress goes (standard error); only a terminal gets a line redrawn in place.
  std::ostream& err;
  bool err_is_terminal = false;
  int terminal_columns = 80;
};

// Thrown by a handler that stopped because the user asked it to (a signal), with the failure that
// ended the command nested. The program prints that failure's error line and exits with
// `status()` rather than 1, so that a shell sees the interruption.
class CommandInterrupted : public std::exception {
 public:
  explicit CommandInterrupted(int status) : status_(status) {}
  const char* what() const noexcept override { return "interrupted"; }
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace assets_cli
