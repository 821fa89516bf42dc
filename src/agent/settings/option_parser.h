// A small command-line parser over a declarative option table, with the conventions of Python's
// argparse: unique-prefix abbreviations of long options, "--opt=value", joined short values,
// "--" ending the options, text defaults converted like given values, usage and help texts.
// Immutable after construction; parse_known_args may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/environment.h"

namespace agent {

enum class OptionKind {
  kText,        // takes one value, kept as given
  kInt,         // takes one value, a whole number as Python's int() reads it
  kStoreTrue,   // flag: sets its destination to true
  kStoreFalse,  // flag: sets its destination to false
  kHelp,        // prints the help and ends the program with status 0
};

// Nothing (Python's None), a text, a whole number or a truth value. Whole numbers are 64 bits
// everywhere (what utils::parse_python_int reads); a kInt value is refused when converted unless
// it also fits a `long`, the type the settings keep these options in (32 bits on Windows), so that
// option_long never changes a value.
using OptionValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

// The whole number a kInt destination holds, as the `long` that the convert step checked it fits.
// Throws std::bad_variant_access when the destination holds no whole number.
long option_long(const OptionValue& value);

struct OptionSpec {
  std::vector<std::string> names;  // "-s", "--server", ...; the first names it in the usage
  std::string dest;                // the field it sets; flags of a pair share one
  OptionKind kind = OptionKind::kText;
  std::string help;
  // The destination's value when no option sets it; only the first option of a destination counts.
  // A text default of a kInt option is converted (and refused) like a value from the command line.
  OptionValue default_value;
};

struct ParsedOptions {
  std::map<std::string, OptionValue> values;  // every destination of the table
  std::vector<std::string> unrecognized;      // in command-line order, "--" and what follows
};

// Ends the program without running it: the help (status 0, standard output) or a malformed
// command line (status 2, usage and error on the standard error stream).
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

// Words of `text` (blanks collapsed) in lines of at most `width` characters; a longer word is cut.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// The help width: COLUMNS when it is a whole number from 1 to 9999, else 80.
int terminal_columns(const platform::Environment& env);

class OptionParser {
 public:
  // `width` is the terminal width the help is wrapped for (Python subtracts 2 from it).
  OptionParser(std::string prog, std::string description, std::vector<OptionSpec> options,
               int width = 80);

  // Throws ArgumentParserExit for --help and for malformed command lines.
  ParsedOptions parse_known_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;

 private:
  struct Match {
    const OptionSpec* option_def = nullptr;  // nullptr: looks like an option but names none
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };

  std::optional<Match> parse_optional(const std::string& arg) const;
  std::vector<Match> option_tuples(const std::string& arg) const;
  OptionValue convert(const OptionSpec& option_def, const std::string& text) const;
  [[noreturn]] void error(const std::string& message) const;
  [[noreturn]] void argument_error(const OptionSpec& option_def, const std::string& message) const;

  // The arguments classified before any is consumed: 'O' in the pattern for an option, 'A' for
  // anything else, '-' for the "--" that ends the options (the arguments after it are all 'A').
  struct Classified {
    std::vector<std::optional<Match>> matches;  // nothing for an 'A'
    std::string pattern;
    std::size_t options_end = 0;  // index of the "--", or the number of arguments
  };
  // An option and its value as given (nothing for a flag).
  using Action = std::pair<const OptionSpec*, std::optional<std::string>>;
  // What one option on the command line sets, in order, and the index of the argument after it
  // and its value.
  struct Occurrence {
    std::vector<Action> actions;
    std::size_t next = 0;
  };

  Classified classify(const std::vector<std::string>& args) const;
  // The option that begins an explicit argument joined to a short flag ("-hx": "-x", with the rest
  // of the text as its own explicit argument). Throws ArgumentParserExit when there is none.
  Match joined_short_option(const Match& match) const;
  // Resolves the option `match` found at args[i], with its value; throws ArgumentParserExit for a
  // missing or unwanted value.
  Occurrence consume_option(Match match, const std::vector<std::string>& args,
                            const std::string& pattern, std::size_t i) const;
  // The value an option given on the command line stores; --help throws its ArgumentParserExit.
  OptionValue given_value(const OptionSpec& option_def,
                          const std::optional<std::string>& value) const;
  // Text defaults of value options not given are converted like command-line values.
  void convert_text_defaults(const std::vector<const OptionSpec*>& seen,
                             ParsedOptions& parsed) const;

  std::string prog_;
  std::string description_;
  std::vector<OptionSpec> options_;
  // Option strings in declaration order, each with its definition.
  std::vector<std::pair<std::string, const OptionSpec*>> strings_;
  int width_;
};

}  // namespace agent
