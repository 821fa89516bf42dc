// The usage and help texts of a command line, laid out as Python's argparse lays them out: the
// usage wrapped under the program's name, the help of each option, positional argument and
// sub-command in a column. Pure functions of their inputs; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/syntax.h"
#include "platform/environment.h"

namespace cli {

// The help width: COLUMNS when it is a whole number from 1 to 9999, else 80.
int terminal_columns(const platform::Environment& env);

// Words of `text` (blanks collapsed) in lines of at most `width` characters; a longer word is cut.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// `items` with `separator` between them ("-s/--server", "a, b").
std::string join(const std::vector<std::string>& items, std::string_view separator);

// Whether an option takes a value (the next argument or an "=value").
bool takes_value(const OptionSpec& option_def);

// One level of a command line: the program, or one of its sub-commands.
struct CommandLevel {
  std::string name{};  // the word that selects a sub-command; the program's name at the top
  std::string prog{};  // how the usage and the errors name the level: "nuv-assets list"
  std::string description{};
  std::vector<OptionSpec> options{};  // -h/--help first
  std::vector<PositionalSpec> positionals{};
  std::string epilog{};
};

// The word that stands for the sub-command in a program's usage and errors.
inline constexpr const char* kSubcommandName = "COMMAND";

// The positional part of a usage: required names, then the optional ones each in brackets nested
// in the one before ("DIR [ASSET [VERSION]]").
std::string positional_usage(const std::vector<PositionalSpec>& positionals);

// "usage: PROG [options] POSITIONALS\n" for a terminal `width` wide: the options wrap under the
// first one, the positional part ("COMMAND ..." for a program with sub-commands) follows the last.
std::string format_usage(const CommandLevel& level, bool has_subcommands, int width);

// The usage, the description, the positional arguments, the options, the sub-commands (a
// program's: `subcommands`) and the epilog.
std::string format_help(const CommandLevel& level, const std::vector<CommandLevel>& subcommands,
                        int width);

}  // namespace cli
