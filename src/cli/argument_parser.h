// The command-line parser of both programs, over the declarative tables of cli/syntax.h, with the
// conventions of Python's argparse: unique-prefix abbreviations of long options, "--opt=value",
// joined short values, "--" ending the options, text defaults converted like given values,
// positional arguments, one level of sub-commands, usage and help texts. Every level (the program
// and each sub-command) gets -h/--help. Immutable after construction; the parse and format
// functions may be called from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/help_layout.h"
#include "cli/syntax.h"

namespace cli {

// Ends the program without running it: a help (status 0, standard output) or a malformed command
// line (status 2, usage and error on the standard error stream).
class ArgumentParserExit : public std::exception {
 public:
  ArgumentParserExit(int status, std::string output)
      : status_(status), output_(std::move(output)) {}
  const char* what() const noexcept override { return output_.c_str(); }
  int status() const { return status_; }
  const std::string& output() const { return output_; }

 private:
  int status_;
  std::string output_;
};

struct ProgramSpec {
  std::string prog{};
  std::string description{};
  std::vector<OptionSpec> options{};  // the parser adds -h/--help before them
  // A program takes positional arguments or sub-commands, not both.
  std::vector<PositionalSpec> positionals{};
  std::vector<SubcommandSpec> subcommands{};
  std::string epilog{};  // lines shown last in the program's --help
  int width = 80;        // the terminal width the texts are wrapped for
};

// What parse_known_args leaves to its caller.
struct ParsedOptions {
  std::map<std::string, OptionValue> values;  // every destination of the table
  std::vector<std::string> unrecognized;      // in command-line order, "--" and what follows
};

// One level of a parsed command line.
struct ParsedLevel {
  std::map<std::string, OptionValue> values;       // every destination of the level's options
  std::map<std::string, std::string> positionals;  // the positional arguments given, by name
};

struct ParsedCommandLine {
  ParsedLevel program;
  std::size_t subcommand = 0;  // index into ProgramSpec::subcommands, when the program has some
  ParsedLevel command;         // the sub-command's options and positional arguments
};

class ArgumentParser {
 public:
  explicit ArgumentParser(ProgramSpec syntax);

  // The program's options only: what names no option (words, unknown options, "--" and the rest)
  // comes back in order. Throws ArgumentParserExit for --help and for malformed options.
  ParsedOptions parse_known_args(const std::vector<std::string>& args) const;

  // The whole command line: the program's options, then its positional arguments or one
  // sub-command with its own options and positional arguments. A program's option given after the
  // sub-command is refused by its name alone (its value may be a secret). Throws
  // ArgumentParserExit for --help (the program's or the sub-command's) and for a malformed
  // command line: an unknown or ambiguous option, a missing or extra argument, an unknown
  // sub-command, a value outside an option's choices or range.
  ParsedCommandLine parse_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;

  // Usage errors that the tables cannot express: status 2 with the usage of the program or of the
  // sub-command at `index`.
  [[noreturn]] void error(const std::string& message) const;
  [[noreturn]] void subcommand_error(std::size_t index, const std::string& message) const;

 private:
  CommandLevel program_;
  std::vector<CommandLevel> subcommands_;
  int width_;
};

}  // namespace cli
