// The declarative tables of a command line: options, positional arguments and sub-commands, as the
// argument parser (cli/argument_parser.h) reads them. Plain values, filled by field name; safe to
// read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

enum class OptionKind {
  kText,        // takes one value, kept as given
  kInt,         // takes one value, a whole number as Python's int() reads it
  kStoreTrue,   // flag: sets its destination to true
  kStoreFalse,  // flag: sets its destination to false
  kHelp,        // prints the help of its level and ends the program with status 0
};

// Nothing (Python's None), a text, a whole number or a truth value. Whole numbers are 64 bits
// everywhere (what utils::parse_python_int reads); a kInt value is refused when converted unless
// it also fits a `long`, the type the programs keep these options in (32 bits on Windows), so that
// option_long never changes a value.
using OptionValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

// The whole number a kInt destination holds, as the `long` that the convert step checked it fits.
// Throws std::bad_variant_access when the destination holds no whole number.
inline long option_long(const OptionValue& value) {
  return static_cast<long>(std::get<std::int64_t>(value));
}

// Inclusive bounds of a kInt option's value.
struct IntRange {
  long min = 0;
  long max = 0;
};

struct OptionSpec {
  std::vector<std::string> names{};  // "-s", "--server", ...; the first names it in the usage
  std::string dest{};                // the field it sets; flags of a pair share one
  OptionKind kind = OptionKind::kText;
  std::string help{};
  // The destination's value when no option sets it; only the first option of a destination counts.
  // A text default of a kInt option is converted (and refused) like a value from the command line.
  OptionValue default_value{};
  // A text option with choices accepts those values only.
  std::vector<std::string> choices{};
  // A kInt option with a range accepts the whole numbers inside it only.
  std::optional<IntRange> range{};
};

// A positional argument, named in upper case as the usage shows it ("ASSET"). Optional ones follow
// every required one and are filled from the left ("DIR [ASSET [VERSION]]").
struct PositionalSpec {
  std::string name{};
  std::string help{};
  bool optional = false;
};

// One sub-command: the word that selects it, its own options (the parser adds -h/--help) and its
// positional arguments. `help` is its line in the program's help and the description in its own.
struct SubcommandSpec {
  std::string name{};
  std::string help{};
  std::vector<PositionalSpec> positionals{};
  std::vector<OptionSpec> options{};
  std::string epilog{};  // lines shown after the options in its --help
};

}  // namespace cli
