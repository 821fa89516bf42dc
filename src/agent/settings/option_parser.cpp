#include "agent/settings/option_parser.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include "utils/py_int.h"
#include "utils/py_repr.h"

namespace agent {

long option_long(const OptionValue& value) {
  return static_cast<long>(std::get<std::int64_t>(value));
}

int terminal_columns(const platform::Environment& env) {
  if (auto columns = platform::env_value(env, "COLUMNS")) {
    if (auto number = utils::parse_python_int(*columns); number && *number > 0 && *number < 10000) {
      return static_cast<int>(*number);
    }
  }
  return 80;
}
namespace {

// Always true where `long` is 64 bits (Linux): there the check costs nothing and refuses nothing.
bool fits_long(std::int64_t number) {
  return number >= std::numeric_limits<long>::min() && number <= std::numeric_limits<long>::max();
}

constexpr int kMaxHelpPosition = 24;
constexpr int kIndent = 2;

bool takes_value(const OptionSpec& option_def) {
  return option_def.kind == OptionKind::kText || option_def.kind == OptionKind::kInt;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

// Every destination with the value it has when no option sets it; the first option of a
// destination decides.
std::map<std::string, OptionValue> default_values(const std::vector<OptionSpec>& options) {
  std::map<std::string, OptionValue> values;
  for (const OptionSpec& option_def : options) {
    if (option_def.kind != OptionKind::kHelp)
      values.try_emplace(option_def.dest, option_def.default_value);
  }
  return values;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (is_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::vector<std::string> lines;
  std::string line;
  for (std::string& w : words) {
    while (w.size() > width) {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      lines.push_back(w.substr(0, width));
      w.erase(0, width);
    }
    if (w.empty()) continue;
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

OptionParser::OptionParser(std::string prog, std::string description,
                           std::vector<OptionSpec> options, int width)
    : prog_(std::move(prog)),
      description_(std::move(description)),
      options_(std::move(options)),
      width_(width) {
  for (const OptionSpec& option_def : options_) {
    for (const std::string& name : option_def.names) strings_.emplace_back(name, &option_def);
  }
}

void OptionParser::error(const std::string& message) const {
  throw ArgumentParserExit(2, format_usage() + prog_ + ": error: " + message + "\n");
}

void OptionParser::argument_error(const OptionSpec& option_def, const std::string& message) const {
  error("argument " + join(option_def.names, "/") + ": " + message);
}

std::vector<OptionParser::Match> OptionParser::option_tuples(const std::string& arg) const {
  std::vector<Match> result;
  if (arg[1] == '-') {
    // Long options are split at the "=" only, and may be shortened to a unique prefix.
    const auto eq = arg.find('=');
    const std::string prefix = arg.substr(0, eq);
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
    for (const auto& [name, option_def] : strings_) {
      if (name.starts_with(prefix)) result.push_back({option_def, name, explicit_arg});
    }
  } else {
    // A short option may have its value joined to it ("-p5400").
    const std::string short_prefix = arg.substr(0, 2);
    const std::string short_explicit = arg.substr(2);
    for (const auto& [name, option_def] : strings_) {
      if (name == short_prefix) {
        result.push_back({option_def, name, short_explicit});
      } else if (name.starts_with(arg)) {
        result.push_back({option_def, name, std::nullopt});
      }
    }
  }
  return result;
}

std::optional<OptionParser::Match> OptionParser::parse_optional(const std::string& arg) const {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  const auto find = [&](const std::string& name) -> const OptionSpec* {
    for (const auto& [option_string, option_def] : strings_) {
      if (option_string == name) return option_def;
    }
    return nullptr;
  };
  if (const OptionSpec* option_def = find(arg)) return Match{option_def, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    const std::string name = arg.substr(0, eq);
    if (const OptionSpec* option_def = find(name))
      return Match{option_def, name, arg.substr(eq + 1)};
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

OptionValue OptionParser::convert(const OptionSpec& option_def, const std::string& text) const {
  if (option_def.kind == OptionKind::kInt) {
    const auto number = utils::parse_python_int(text);
    if (!number || !fits_long(*number)) {
      argument_error(option_def, "invalid int value: " + utils::py_repr(text));
    }
    return *number;
  }
  return text;
}

OptionParser::Classified OptionParser::classify(const std::vector<std::string>& args) const {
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

OptionParser::Match OptionParser::joined_short_option(const Match& match) const {
  const std::string& value = *match.explicit_arg;
  const std::string next = std::string("-") + value[0];
  const auto it = std::find_if(strings_.begin(), strings_.end(),
                               [&](const auto& entry) { return entry.first == next; });
  if (it == strings_.end()) {
    argument_error(*match.option_def, "ignored explicit argument " + utils::py_repr(value));
  }
  Match joined{it->second, next, std::nullopt};
  if (value.size() > 1) joined.explicit_arg = value.substr(1);
  return joined;
}

OptionParser::Occurrence OptionParser::consume_option(Match match,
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

OptionValue OptionParser::given_value(const OptionSpec& option_def,
                                      const std::optional<std::string>& value) const {
  switch (option_def.kind) {
    case OptionKind::kHelp:
      throw ArgumentParserExit(0, format_help());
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

void OptionParser::convert_text_defaults(const std::vector<const OptionSpec*>& seen,
                                         ParsedOptions& parsed) const {
  for (const OptionSpec& option_def : options_) {
    if (!takes_value(option_def) || std::find(seen.begin(), seen.end(), &option_def) != seen.end())
      continue;
    const auto* text = std::get_if<std::string>(&option_def.default_value);
    if (text != nullptr && parsed.values[option_def.dest] == option_def.default_value) {
      parsed.values[option_def.dest] = convert(option_def, *text);
    }
  }
}

ParsedOptions OptionParser::parse_known_args(const std::vector<std::string>& args) const {
  ParsedOptions parsed;
  parsed.values = default_values(options_);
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
  for (std::size_t rest = classified.options_end; rest < args.size(); ++rest) {
    parsed.unrecognized.push_back(args[rest]);
  }
  convert_text_defaults(seen, parsed);
  return parsed;
}

std::string OptionParser::format_usage() const {
  const std::size_t text_width = static_cast<std::size_t>(std::max(width_ - 2, 11));
  const std::string prefix = "usage: ";
  std::vector<std::string> parts;
  for (const OptionSpec& option_def : options_) {
    std::string part = "[" + option_def.names.front();
    if (takes_value(option_def)) part += " " + upper(option_def.dest);
    parts.push_back(part + "]");
  }
  std::string one_line = prog_;
  for (const std::string& part : parts) one_line += " " + part;
  if (prefix.size() + one_line.size() <= text_width) return prefix + one_line + "\n";

  // Wrapped: the options continue under the first one, as Python lays them out.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  std::vector<std::string> lines;
  std::string line = prog_;
  for (const std::string& part : parts) {
    const std::size_t used = lines.empty() ? prefix.size() + line.size() : line.size();
    if (used + 1 + part.size() > text_width) {
      lines.push_back(line);
      line = indent + part;
    } else {
      line += " " + part;
    }
  }
  lines.push_back(line);
  return prefix + join(lines, "\n") + "\n";
}

std::string OptionParser::format_help() const {
  const std::size_t width = static_cast<std::size_t>(std::max(width_ - 2, 11));
  std::vector<std::string> invocations;
  std::size_t longest = 0;
  for (const OptionSpec& option_def : options_) {
    std::vector<std::string> forms;
    for (const std::string& name : option_def.names) {
      forms.push_back(takes_value(option_def) ? name + " " + upper(option_def.dest) : name);
    }
    invocations.push_back(join(forms, ", "));
    longest = std::max(longest, invocations.back().size() + kIndent);
  }
  const std::size_t help_position = std::min<std::size_t>(
      longest + 2, std::min<std::size_t>(kMaxHelpPosition, std::max<std::size_t>(width - 20, 4)));
  const std::size_t help_width = std::max<std::size_t>(width - help_position, 11);
  const std::size_t action_width = help_position - kIndent - 2;

  std::string out = format_usage() + "\n";
  for (const std::string& line : wrap_words(description_, width)) out += line + "\n";
  out += "\noptions:\n";
  for (std::size_t n = 0; n < options_.size(); ++n) {
    const std::string& invocation = invocations[n];
    const std::vector<std::string> help_lines = wrap_words(options_[n].help, help_width);
    std::string header = std::string(kIndent, ' ') + invocation;
    bool first_on_header = false;
    if (help_lines.empty()) {
      out += header + "\n";
      continue;
    }
    if (invocation.size() <= action_width) {
      header.append(action_width - invocation.size() + 2, ' ');
      first_on_header = true;
    } else {
      header += "\n";
    }
    out += header;
    for (std::size_t k = 0; k < help_lines.size(); ++k) {
      if (k > 0 || !first_on_header) out += std::string(help_position, ' ');
      out += help_lines[k] + "\n";
    }
  }
  return out;
}

}  // namespace agent
