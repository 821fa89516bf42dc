#include "cli/argument_parser.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "utils/py_int.h"
#include "utils/py_repr.h"

namespace cli {
namespace {

// Always true where `long` is 64 bits (Linux): there the check costs nothing and refuses nothing.
bool fits_long(std::int64_t number) {
  return number >= std::numeric_limits<long>::min() && number <= std::numeric_limits<long>::max();
}

OptionSpec help_option() {
  return {.names = {"-h", "--help"},
          .dest = "help",
          .kind = OptionKind::kHelp,
          .help = "show this help message and exit"};
}

std::vector<OptionSpec> with_help(std::vector<OptionSpec> options) {
  options.insert(options.begin(), help_option());
  return options;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(utils::py_repr(item));
  return join(quoted, ", ");
}

// Python's pattern for arguments that look like negative numbers: ^-\d+$|^-\d*\.\d+$
bool looks_negative_number(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::string rest = arg.substr(1);
  const auto digits = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(rest)) return true;
  const auto dot = rest.find('.');
  return dot != std::string::npos && dot + 1 < rest.size() && digits(rest.substr(0, dot)) &&
         digits(rest.substr(dot + 1));
}

// Text that begins like an option: a "-" with more after it.
bool option_like(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// An option with one of its names.
struct Named {
  const OptionSpec* option_def;
  const std::string* name;
};

// Every name of `options` that begins with `prefix`, in declaration order: what a long option may
// be shortened to (the one place where abbreviations are matched).
std::vector<Named> prefix_matches(const std::vector<OptionSpec>& options,
                                  const std::string& prefix) {
  std::vector<Named> found;
  for (const OptionSpec& option_def : options) {
    for (const std::string& name : option_def.names) {
      if (name.starts_with(prefix)) found.push_back({&option_def, &name});
    }
  }
  return found;
}

const OptionSpec* find_option(const std::vector<OptionSpec>& options, const std::string& name) {
  for (const OptionSpec& option_def : options) {
    if (std::find(option_def.names.begin(), option_def.names.end(), name) !=
        option_def.names.end()) {
      return &option_def;
    }
  }
  return nullptr;
}

// Every destination with the value it has when no option sets it; the first option of a
// destination decides.
std::map<std::string, OptionValue> default_values(const std::vector<OptionSpec>& options) {
  std::map<std::string, OptionValue> values;
  for (const OptionSpec& option_def : options) {
    if (option_def.kind != OptionKind::kHelp) {
      values.try_emplace(option_def.dest, option_def.default_value);
    }
  }
  return values;
}

// What a sub-command's level has in place of sub-commands.
const std::vector<CommandLevel>& no_subcommands() {
  static const std::vector<CommandLevel> none;
  return none;
}

CommandLevel subcommand_level(const std::string& prog, SubcommandSpec syntax) {
  return {.name = syntax.name,
          .prog = prog + " " + syntax.name,
          .description = std::move(syntax.help),
          .options = with_help(std::move(syntax.options)),
          .positionals = std::move(syntax.positionals),
          .epilog = std::move(syntax.epilog)};
}

// Parses one level of the command line: its options, positional arguments and values, with its
// usage in every error and its help for -h/--help. Lives for one parse; refers to the parser's
// tables.
class LevelParser {
 public:
  // `subcommands`: the program's, at the program level of a program that has some; else empty.
  // Both references must outlive the level parser.
  LevelParser(const CommandLevel& level, const std::vector<CommandLevel>& subcommands, int width)
      : level_(level), subcommands_(subcommands), width_(width) {}

  std::string usage() const { return format_usage(level_, !subcommands_.empty(), width_); }
  std::string help() const { return format_help(level_, subcommands_, width_); }

  [[noreturn]] void error(const std::string& message) const {
    throw ArgumentParserExit(2, usage() + level_.prog + ": error: " + message + "\n");
  }

  ParsedOptions parse_options(const std::vector<std::string>& args) const;
  // The options, then the positional arguments among what they left; a program option
  // (`program`, for a sub-command) is refused by name.
  ParsedLevel parse_level(const std::vector<std::string>& args, const CommandLevel* program) const;
  // Choices and ranges, in table order.
  void check_values(const std::map<std::string, OptionValue>& values) const;
  // The options of a program with sub-commands, given before the sub-command: anything else among
  // them is refused.
  ParsedLevel parse_program_options(const std::vector<std::string>& args) const;
  // Where a program's options end and where the sub-command's word is: the first argument that is
  // neither an option nor an option's value, or the one after a "--".
  std::pair<std::size_t, std::size_t> subcommand_position(
      const std::vector<std::string>& args) const;
  // The index of the sub-command that `word` names exactly; throws ArgumentParserExit for none.
  std::size_t subcommand_index(const std::string& word) const;

 private:
  struct Match {
    const OptionSpec* option_def = nullptr;  // nullptr: looks like an option but names none
    std::string option_string;
    std::optional<std::string> explicit_arg;
  };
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

  [[noreturn]] void argument_error(const OptionSpec& option_def, const std::string& message) const {
    error("argument " + join(option_def.names, "/") + ": " + message);
  }
  std::optional<Match> parse_optional(const std::string& arg) const;
  std::vector<Match> option_tuples(const std::string& arg) const;
  Classified classify(const std::vector<std::string>& args) const;
  // The option that begins an explicit argument joined to a short flag ("-hx": "-x", with the rest
  // of the text as its own explicit argument). Throws ArgumentParserExit when there is none.
  Match joined_short_option(const Match& match) const;
  // Resolves the option `match` found at args[i], with its value; throws ArgumentParserExit for a
  // missing or unwanted value.
  Occurrence consume_option(Match match, const std::vector<std::string>& args,
                            const std::string& pattern, std::size_t i) const;
  OptionValue convert(const OptionSpec& option_def, const std::string& text) const;
  // The value an option given on the command line stores; --help throws its ArgumentParserExit.
  OptionValue given_value(const OptionSpec& option_def,
                          const std::optional<std::string>& value) const;
  // Whether `arg`, an option without "=value", takes the next argument as its value. A long option
  // may be any unique prefix; an ambiguous one is left for parse_options to refuse.
  bool takes_next_argument(const std::string& arg) const;
  // Text defaults of value options not given are converted like command-line values.
  void convert_text_defaults(const std::vector<const OptionSpec*>& seen,
                             ParsedOptions& parsed) const;
  // A program option written after the sub-command is refused by its name alone: what follows it
  // may be a token, which must not be echoed in the error.
  void refuse_program_options(const std::vector<std::string>& unrecognized,
                              const CommandLevel& program) const;
  // The positional arguments among what the options left: every word, and everything after "--";
  // any other text that begins with "-" is an unknown option.
  std::map<std::string, std::string> take_positionals(
      const std::vector<std::string>& unrecognized) const;

  const CommandLevel& level_;
  const std::vector<CommandLevel>& subcommands_;
  int width_;
};

std::vector<LevelParser::Match> LevelParser::option_tuples(const std::string& arg) const {
  std::vector<Match> result;
  if (arg[1] == '-') {
    // Long options are split at the "=" only, and may be shortened to a unique prefix.
    const auto eq = arg.find('=');
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
    for (const Named& named : prefix_matches(level_.options, arg.substr(0, eq))) {
      result.push_back({named.option_def, *named.name, explicit_arg});
    }
  } else {
    // A short option may have its value joined to it ("-p5400").
    const std::string short_prefix = arg.substr(0, 2);
    for (const Named& named : prefix_matches(level_.options, short_prefix)) {
      if (*named.name == short_prefix) {
        result.push_back({named.option_def, *named.name, arg.substr(2)});
      } else if (named.name->starts_with(arg)) {
        result.push_back({named.option_def, *named.name, std::nullopt});
      }
    }
  }
  return result;
}

std::optional<LevelParser::Match> LevelParser::parse_optional(const std::string& arg) const {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  if (const OptionSpec* option_def = find_option(level_.options, arg)) {
    return Match{option_def, arg, std::nullopt};
  }
  if (arg.size() == 1) return std::nullopt;
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    const std::string name = arg.substr(0, eq);
    if (const OptionSpec* option_def = find_option(level_.options, name)) {
      return Match{option_def, name, arg.substr(eq + 1)};
    }
  }
  std::vector<Match> tuples = option_tuples(arg);
  if (tuples.size() > 1) {
    std::vector<std::string> names;
    for (const Match& m : tuples) names.push_back(m.option_string);
    error("ambiguous option: " + arg + " could match " + join(names, ", "));
  }
  if (tuples.size() == 1) return tuples.front();
  if (looks_negative_number(arg)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return Match{nullptr, arg, std::nullopt};
}

OptionValue LevelParser::convert(const OptionSpec& option_def, const std::string& text) const {
  if (option_def.kind == OptionKind::kInt) {
    const auto number = utils::parse_python_int(text);
    if (!number || !fits_long(*number)) {
      argument_error(option_def, "invalid int value: " + utils::py_repr(text));
    }
    return *number;
  }
  return text;
}

LevelParser::Classified LevelParser::classify(const std::vector<std::string>& args) const {
  Classified classified{.matches = std::vector<std::optional<Match>>(args.size()),
                        .pattern = {},
                        .options_end = args.size()};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      classified.options_end = i;
      classified.pattern += '-';
      classified.pattern.append(args.size() - i - 1, 'A');
      break;
    }
    classified.matches[i] = parse_optional(args[i]);
    classified.pattern += classified.matches[i] ? 'O' : 'A';
  }
  return classified;
}

LevelParser::Match LevelParser::joined_short_option(const Match& match) const {
  const std::string& value = *match.explicit_arg;
  const std::string next = std::string("-") + value[0];
  const OptionSpec* option_def = find_option(level_.options, next);
  if (option_def == nullptr) {
    argument_error(*match.option_def, "ignored explicit argument " + utils::py_repr(value));
  }
  Match joined{option_def, next, std::nullopt};
  if (value.size() > 1) joined.explicit_arg = value.substr(1);
  return joined;
}

LevelParser::Occurrence LevelParser::consume_option(Match match,
                                                    const std::vector<std::string>& args,
                                                    const std::string& pattern,
                                                    std::size_t i) const {
  Occurrence occurrence{.actions = {}, .next = i + 1};
  // A flag written as a short option with text joined to it: the text holds more short options.
  while (match.explicit_arg && !takes_value(*match.option_def) && match.option_string[1] != '-' &&
         !match.explicit_arg->empty()) {
    occurrence.actions.emplace_back(match.option_def, std::nullopt);
    match = joined_short_option(match);
  }
  const OptionSpec& option_def = *match.option_def;
  if (match.explicit_arg) {
    if (!takes_value(option_def)) {
      argument_error(option_def,
                     "ignored explicit argument " + utils::py_repr(*match.explicit_arg));
    }
    occurrence.actions.emplace_back(&option_def, *match.explicit_arg);
  } else if (takes_value(option_def)) {
    if (i + 1 >= pattern.size() || pattern[i + 1] != 'A') {
      argument_error(option_def, "expected one argument");
    }
    occurrence.actions.emplace_back(&option_def, args[i + 1]);
    occurrence.next = i + 2;
  } else {
    occurrence.actions.emplace_back(&option_def, std::nullopt);
  }
  return occurrence;
}

OptionValue LevelParser::given_value(const OptionSpec& option_def,
                                     const std::optional<std::string>& value) const {
  switch (option_def.kind) {
    case OptionKind::kHelp:
      throw ArgumentParserExit(0, help());
    case OptionKind::kStoreTrue:
      return true;
    case OptionKind::kStoreFalse:
      return false;
    case OptionKind::kText:
    case OptionKind::kInt:
      break;
  }
  return convert(option_def, *value);
}

void LevelParser::convert_text_defaults(const std::vector<const OptionSpec*>& seen,
                                        ParsedOptions& parsed) const {
  for (const OptionSpec& option_def : level_.options) {
    if (!takes_value(option_def) || std::find(seen.begin(), seen.end(), &option_def) != seen.end())
      continue;
    const auto* text = std::get_if<std::string>(&option_def.default_value);
    if (text != nullptr && parsed.values[option_def.dest] == option_def.default_value) {
      parsed.values[option_def.dest] = convert(option_def, *text);
    }
  }
}

ParsedOptions LevelParser::parse_options(const std::vector<std::string>& args) const {
  ParsedOptions parsed;
  parsed.values = default_values(level_.options);
  const Classified classified = classify(args);
  std::vector<const OptionSpec*> seen;
  std::size_t i = 0;
  while (i < classified.options_end) {
    const std::optional<Match>& match = classified.matches[i];
    if (!match || match->option_def == nullptr) {
      parsed.unrecognized.push_back(args[i]);
      ++i;
      continue;
    }
    const Occurrence occurrence = consume_option(*match, args, classified.pattern, i);
    for (const auto& [option_def, value] : occurrence.actions) {
      seen.push_back(option_def);
      parsed.values[option_def->dest] = given_value(*option_def, value);
    }
    i = occurrence.next;
  }
  parsed.unrecognized.insert(parsed.unrecognized.end(),
                             args.begin() + static_cast<std::ptrdiff_t>(classified.options_end),
                             args.end());
  convert_text_defaults(seen, parsed);
  return parsed;
}

void LevelParser::check_values(const std::map<std::string, OptionValue>& values) const {
  for (const OptionSpec& option_def : level_.options) {
    const auto found = values.find(option_def.dest);
    if (found == values.end()) continue;
    if (const auto* text = std::get_if<std::string>(&found->second);
        text != nullptr && !option_def.choices.empty() &&
        std::find(option_def.choices.begin(), option_def.choices.end(), *text) ==
            option_def.choices.end()) {
      argument_error(option_def, "invalid choice: " + utils::py_repr(*text) + " (choose from " +
                                     quoted_list(option_def.choices) + ")");
    }
    if (const auto* number = std::get_if<std::int64_t>(&found->second);
        number != nullptr && option_def.range &&
        (*number < option_def.range->min || *number > option_def.range->max)) {
      argument_error(option_def, "must be from " + std::to_string(option_def.range->min) + " to " +
                                     std::to_string(option_def.range->max));
    }
  }
}

void LevelParser::refuse_program_options(const std::vector<std::string>& unrecognized,
                                         const CommandLevel& program) const {
  for (const std::string& item : unrecognized) {
    if (item == "--") return;
    if (!option_like(item)) continue;
    const std::string name = item.substr(0, item.find('='));
    std::vector<Named> named;
    if (name.size() > 2 && name.starts_with("--")) {
      named = prefix_matches(program.options, name);
    } else if (const OptionSpec* option_def = find_option(program.options, name)) {
      named.push_back({option_def, &name});
    }
    if (std::any_of(named.begin(), named.end(),
                    [](const Named& n) { return n.option_def->kind != OptionKind::kHelp; })) {
      error("argument " + name + ": a global option; give it before the command");
    }
  }
}

std::map<std::string, std::string> LevelParser::take_positionals(
    const std::vector<std::string>& unrecognized) const {
  std::vector<std::string> words;
  std::vector<std::string> unknown;
  bool options_ended = false;
  for (const std::string& item : unrecognized) {
    if (!options_ended && item == "--") {
      options_ended = true;
    } else if (!options_ended && option_like(item)) {
      unknown.push_back(item);
    } else {
      words.push_back(item);
    }
  }
  const std::vector<PositionalSpec>& positionals = level_.positionals;
  for (std::size_t i = positionals.size(); i < words.size(); ++i) unknown.push_back(words[i]);
  if (!unknown.empty()) error("unrecognized arguments: " + join(unknown, " "));
  std::vector<std::string> missing;
  for (std::size_t i = words.size(); i < positionals.size(); ++i) {
    if (!positionals[i].optional) missing.push_back(positionals[i].name);
  }
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  std::map<std::string, std::string> taken;
  for (std::size_t i = 0; i < words.size(); ++i) taken.emplace(positionals[i].name, words[i]);
  return taken;
}

ParsedLevel LevelParser::parse_level(const std::vector<std::string>& args,
                                     const CommandLevel* program) const {
  ParsedOptions parsed = parse_options(args);
  if (program != nullptr) refuse_program_options(parsed.unrecognized, *program);
  ParsedLevel level{.values = std::move(parsed.values),
                    .positionals = take_positionals(parsed.unrecognized)};
  check_values(level.values);
  return level;
}

bool LevelParser::takes_next_argument(const std::string& arg) const {
  if (arg.find('=') != std::string::npos) return false;
  if (const OptionSpec* option_def = find_option(level_.options, arg)) {
    return takes_value(*option_def);
  }
  if (!arg.starts_with("--")) return false;
  std::vector<const OptionSpec*> candidates;
  for (const Named& named : prefix_matches(level_.options, arg)) {
    if (std::find(candidates.begin(), candidates.end(), named.option_def) == candidates.end()) {
      candidates.push_back(named.option_def);
    }
  }
  return candidates.size() == 1 && takes_value(*candidates.front());
}

ParsedLevel LevelParser::parse_program_options(const std::vector<std::string>& args) const {
  ParsedOptions parsed = parse_options(args);
  if (!parsed.unrecognized.empty()) {
    error("unrecognized arguments: " + join(parsed.unrecognized, " "));
  }
  check_values(parsed.values);
  return {.values = std::move(parsed.values), .positionals = {}};
}

std::pair<std::size_t, std::size_t> LevelParser::subcommand_position(
    const std::vector<std::string>& args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return {i, i + 1};
    if (!option_like(args[i])) return {i, i};
    if (takes_next_argument(args[i])) ++i;
  }
  return {args.size(), args.size()};
}

std::size_t LevelParser::subcommand_index(const std::string& word) const {
  std::vector<std::string> names;
  for (const CommandLevel& subcommand : subcommands_) names.push_back(subcommand.name);
  const auto found = std::find(names.begin(), names.end(), word);
  if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
  error(std::string("argument ") + kSubcommandName + ": invalid choice: " + utils::py_repr(word) +
        " (choose from " + quoted_list(names) + ")");
}

}  // namespace

ArgumentParser::ArgumentParser(ProgramSpec syntax)
    : program_{.name = syntax.prog,
               .prog = syntax.prog,
               .description = std::move(syntax.description),
               .options = with_help(std::move(syntax.options)),
               .positionals = std::move(syntax.positionals),
               .epilog = std::move(syntax.epilog)},
      width_(syntax.width) {
  if (!program_.positionals.empty() && !syntax.subcommands.empty()) {
    throw std::invalid_argument("a program takes positional arguments or sub-commands, not both");
  }
  for (SubcommandSpec& subcommand : syntax.subcommands) {
    subcommands_.push_back(subcommand_level(program_.prog, std::move(subcommand)));
  }
}

ParsedOptions ArgumentParser::parse_known_args(const std::vector<std::string>& args) const {
  const LevelParser program(program_, subcommands_, width_);
  ParsedOptions parsed = program.parse_options(args);
  program.check_values(parsed.values);
  return parsed;
}

ParsedCommandLine ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  const LevelParser program(program_, subcommands_, width_);
  ParsedCommandLine parsed;
  if (subcommands_.empty()) {
    parsed.program = program.parse_level(args, nullptr);
    return parsed;
  }
  const auto [options_end, word] = program.subcommand_position(args);
  const auto begin = args.begin();
  parsed.program =
      program.parse_program_options({begin, begin + static_cast<std::ptrdiff_t>(options_end)});
  if (word >= args.size()) {
    program.error(std::string("the following arguments are required: ") + kSubcommandName);
  }
  parsed.subcommand = program.subcommand_index(args[word]);
  const LevelParser subcommand(subcommands_[parsed.subcommand], no_subcommands(), width_);
  parsed.command = subcommand.parse_level(
      {begin + static_cast<std::ptrdiff_t>(word) + 1, args.end()}, &program_);
  return parsed;
}

std::string ArgumentParser::format_usage() const {
  return cli::format_usage(program_, !subcommands_.empty(), width_);
}

std::string ArgumentParser::format_help() const {
  return cli::format_help(program_, subcommands_, width_);
}

void ArgumentParser::error(const std::string& message) const {
  LevelParser(program_, subcommands_, width_).error(message);
}

void ArgumentParser::subcommand_error(std::size_t index, const std::string& message) const {
  LevelParser(subcommands_.at(index), no_subcommands(), width_).error(message);
}

}  // namespace cli
