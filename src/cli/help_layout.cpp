#include "cli/help_layout.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "utils/py_int.h"

namespace cli {
namespace {

// The widest column where help texts start, and the indent of every entry under a heading.
constexpr std::size_t kMaxHelpPosition = 24;
constexpr std::size_t kIndent = 2;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The width the texts are wrapped to: Python keeps two columns of the terminal free.
std::size_t text_width(int width) { return static_cast<std::size_t>(std::max(width - 2, 11)); }

// "-s SERVER, --server SERVER": every name of an option, with its value's name.
std::string invocation(const OptionSpec& option_def) {
  std::vector<std::string> forms;
  for (const std::string& name : option_def.names) {
    forms.push_back(takes_value(option_def) ? name + " " + upper(option_def.dest) : name);
  }
  return join(forms, ", ");
}

// The usage of the options alone, wrapped as Python lays them out: they continue under the first.
std::string options_usage(const CommandLevel& level, int width) {
  const std::size_t wrap = text_width(width);
  const std::string prefix = "usage: ";
  std::vector<std::string> parts;
  for (const OptionSpec& option_def : level.options) {
    std::string part = "[" + option_def.names.front();
    if (takes_value(option_def)) part += " " + upper(option_def.dest);
    parts.push_back(part + "]");
  }
  std::string one_line = level.prog;
  for (const std::string& part : parts) one_line += " " + part;
  if (prefix.size() + one_line.size() <= wrap) return prefix + one_line + "\n";

  const std::string indent(prefix.size() + level.prog.size() + 1, ' ');
  std::vector<std::string> lines;
  std::string line = level.prog;
  for (const std::string& part : parts) {
    const std::size_t used = lines.empty() ? prefix.size() + line.size() : line.size();
    if (used + 1 + part.size() > wrap) {
      lines.push_back(line);
      line = indent + part;
    } else {
      line += " " + part;
    }
  }
  lines.push_back(line);
  return prefix + join(lines, "\n") + "\n";
}

// The option entries under "options:", each help from the column that the longest invocation
// asks for (at most kMaxHelpPosition); an invocation too wide for it gets a line of its own.
struct OptionColumns {
  std::vector<std::string> invocations;
  std::size_t longest = 0;  // the widest invocation with its indent
};

OptionColumns option_columns(const CommandLevel& level) {
  OptionColumns columns;
  for (const OptionSpec& option_def : level.options) {
    columns.invocations.push_back(invocation(option_def));
    columns.longest = std::max(columns.longest, columns.invocations.back().size() + kIndent);
  }
  return columns;
}

std::string options_section(const CommandLevel& level, const OptionColumns& columns, int width) {
  const std::size_t wrap = text_width(width);
  const std::size_t help_position = std::min<std::size_t>(
      columns.longest + 2,
      std::min<std::size_t>(kMaxHelpPosition, std::max<std::size_t>(wrap - 20, 4)));
  const std::size_t help_width = std::max<std::size_t>(wrap - help_position, 11);
  const std::size_t action_width = help_position - kIndent - 2;
  std::string out = "\noptions:\n";
  for (std::size_t n = 0; n < level.options.size(); ++n) {
    const std::string& invocation_text = columns.invocations[n];
    const std::vector<std::string> help_lines = wrap_words(level.options[n].help, help_width);
    std::string header = std::string(kIndent, ' ') + invocation_text;
    if (help_lines.empty()) {
      out += header + "\n";
      continue;
    }
    const bool first_on_header = invocation_text.size() <= action_width;
    if (first_on_header) {
      header.append(action_width - invocation_text.size() + 2, ' ');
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

// "  NAME    help" lines with the help from `column` on; a name too long for the column gets a line
// of its own. An entry without help shows nothing unless its name had a line of its own.
std::string entry_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                        std::size_t column, int width) {
  const std::size_t help_width = std::max(text_width(width), column + 11) - column;
  std::string out;
  for (const auto& [name, help] : entries) {
    std::string line = std::string(kIndent, ' ') + name;
    if (line.size() + 2 > column) {
      out += line + "\n";
      line.clear();
    }
    for (const std::string& help_line : wrap_words(help, help_width)) {
      line.append(column - line.size(), ' ');
      out += line + help_line + "\n";
      line.clear();
    }
  }
  return out;
}

// The positional arguments start where the options' help would without the terminal's limit, so
// that they line up with the options on any terminal wide enough.
std::string positionals_section(const CommandLevel& level, const OptionColumns& columns,
                                int width) {
  if (level.positionals.empty()) return "";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const PositionalSpec& positional : level.positionals) {
    entries.emplace_back(positional.name, positional.help);
  }
  return "\npositional arguments:\n" +
         entry_lines(entries, std::min(columns.longest + 2, kMaxHelpPosition), width);
}

std::string subcommands_section(const std::vector<CommandLevel>& subcommands, int width) {
  if (subcommands.empty()) return "";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const CommandLevel& subcommand : subcommands) {
    const std::string positional = positional_usage(subcommand.positionals);
    entries.emplace_back(positional.empty() ? subcommand.name : subcommand.name + " " + positional,
                         subcommand.description);
  }
  return "\ncommands:\n" + entry_lines(entries, kMaxHelpPosition, width);
}

}  // namespace

int terminal_columns(const platform::Environment& env) {
  if (auto columns = platform::env_value(env, "COLUMNS")) {
    if (auto number = utils::parse_python_int(*columns); number && *number > 0 && *number < 10000) {
      return static_cast<int>(*number);
    }
  }
  return 80;
}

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

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

bool takes_value(const OptionSpec& option_def) {
  return option_def.kind == OptionKind::kText || option_def.kind == OptionKind::kInt;
}

std::string positional_usage(const std::vector<PositionalSpec>& positionals) {
  std::string usage;
  std::size_t open = 0;
  for (const PositionalSpec& positional : positionals) {
    if (!usage.empty()) usage += " ";
    if (positional.optional) {
      usage += "[";
      ++open;
    }
    usage += positional.name;
  }
  return usage + std::string(open, ']');
}

std::string format_usage(const CommandLevel& level, bool has_subcommands, int width) {
  std::string usage = options_usage(level, width);
  const std::string positional =
      has_subcommands ? std::string(kSubcommandName) + " ..." : positional_usage(level.positionals);
  if (positional.empty()) return usage;
  usage.pop_back();  // the line end
  return usage + " " + positional + "\n";
}

std::string format_help(const CommandLevel& level, const std::vector<CommandLevel>& subcommands,
                        int width) {
  const OptionColumns columns = option_columns(level);
  std::string out = format_usage(level, !subcommands.empty(), width) + "\n";
  for (const std::string& line : wrap_words(level.description, text_width(width))) {
    out += line + "\n";
  }
  out += positionals_section(level, columns, width);
  out += options_section(level, columns, width);
  out += subcommands_section(subcommands, width);
  if (!level.epilog.empty()) out += "\n" + level.epilog;
  return out;
}

}  // namespace cli
