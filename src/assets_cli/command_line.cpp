#include "assets_cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>

#include "agent/settings/arguments.h"
#include "utils/py_repr.h"

namespace assets_cli {
namespace {

using agent::ArgumentParserExit;
using agent::OptionKind;
using agent::OptionParser;
using agent::OptionSpec;
using agent::OptionValue;

// Column where the help of a positional argument or a command starts, as the parser places
// the help of an option.
constexpr std::size_t kHelpColumn = 24;

constexpr const char* kDescription =
    "Read and change the Versioned Asset Manager of a NUV server from a shell. The server and the "
    "credentials come from the options, the environment variables and the INI file that the "
    "agent uses.";

bool takes_value(const OptionSpec& option_def) {
  return option_def.kind == OptionKind::kText || option_def.kind == OptionKind::kInt;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

OptionValue env_or_none(const platform::Environment& env, const char* name) {
  if (auto value = platform::env_value(env, name)) return *std::move(value);
  return std::monostate{};
}

OptionSpec help_option() {
  return {{"-h", "--help"}, "help", OptionKind::kHelp, "show this help message and exit", {}};
}

std::vector<OptionSpec> global_option_table(const platform::Environment& env,
                                            const std::string& default_ini_path) {
  using K = OptionKind;
  return {
      help_option(),
      {{"-s", "--server"},
       "server",
       K::kText,
       "The NUV server: a base URL such as https://nuv.example.com:8443 (the scheme decides TLS), "
       "or host[:port] (https unless --no-ssl).\nENV_VAR: NUV_HOST_URL",
       env_or_none(env, "NUV_HOST_URL")},
      {{"--no-ssl"},
       "no_ssl",
       K::kStoreTrue,
       "Use plain http for a server given as host[:port]",
       false},
      {{"-f", "--file"},
       "file",
       K::kText,
       "The agent's INI file; host_url, token_url, agent_client_id and agent_client_secret are "
       "read from it when the command line and the environment leave them open. With several "
       "sections, the one whose host_url and env_id match is used.\nENV_VAR: "
       "NUV_AGENT_CONFIG_FILE. Defaults to " +
           default_ini_path,
       env_or_none(env, "NUV_AGENT_CONFIG_FILE")},
      {{"--env-id"},
       "env_id",
       K::kText,
       "Execution environment ID that, with the server URL, picks the INI section.\nENV_VAR: "
       "NUV_EXEC_ENV_ID",
       env_or_none(env, "NUV_EXEC_ENV_ID")},
      {{"--token"},
       "token",
       K::kText,
       "A static bearer token. Prefer the environment variable: other users can see a command "
       "line.\nENV_VAR: NUV_TOKEN",
       env_or_none(env, "NUV_TOKEN")},
      {{"--token-url"},
       "token_url",
       K::kText,
       "Token endpoint (.../protocol/openid-connect/token) for client-credentials tokens when "
       "there is no static token; the client id and secret come from NUV_AGENT_CLIENT_ID and "
       "NUV_AGENT_CLIENT_SECRET or the INI file, never from the command line.\nENV_VAR: "
       "NUV_TOKEN_URL",
       env_or_none(env, "NUV_TOKEN_URL")},
      {{"--insecure"},
       "insecure",
       K::kStoreTrue,
       "Do not verify the asset manager's TLS certificate",
       false},
      {{"--retries"},
       "retries",
       K::kInt,
       "Retries of a request to the asset manager after a failed connection or a busy answer "
       "(429, 502, 503, 504), with waits of 2, 4, 8 ... seconds; default 5",
       kDefaultRetries},
      {{"--upload-timeout"},
       "upload_timeout",
       K::kInt,
       "Seconds without a byte moving after which an upload (create, save, save-publish) is "
       "given up, the wait for the answer included; default " +
           std::to_string(kDefaultUploadTimeout),
       kDefaultUploadTimeout},
      {{"--json"}, "json", K::kStoreTrue, "Print each result as one line of JSON", false},
      {{"--debug"},
       "debug",
       K::kStoreTrue,
       "Log the asset manager client's steps on standard error",
       false},
  };
}

// One level of the command line, the program or one command: its parser and its usage line
// with the positional part that the parser does not know about. Not copyable: the parser points
// into its own option table.
struct Level {
  Level(std::string name, std::string description, std::vector<OptionSpec> options,
        const std::string& positional, int width)
      : parser(name, std::move(description), std::move(options), width),
        prog(std::move(name)),
        usage(parser.format_usage()) {
    if (positional.empty()) return;
    usage.pop_back();  // the line end
    usage += " " + positional + "\n";
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  OptionParser parser;
  std::string prog;
  std::string usage;
};

// `text` begins with the parser's own usage (its help and error texts do): put the level's usage
// in its place.
std::string with_level_usage(const Level& level, const std::string& text) {
  const std::string plain = level.parser.format_usage();
  if (!text.starts_with(plain)) return text;
  return level.usage + text.substr(plain.size());
}

[[noreturn]] void usage_error(const Level& level, const std::string& message) {
  throw ArgumentParserExit(2, level.usage + level.prog + ": error: " + message + "\n");
}

// The parser's help with the level's usage, `section` before the options and `tail` after them.
std::string level_help(const Level& level, const std::string& section, const std::string& tail) {
  std::string help = with_level_usage(level, level.parser.format_help());
  if (const auto at = help.find("\noptions:\n"); at != std::string::npos) help.insert(at, section);
  return help + tail;
}

// "  NAME    help" lines with the help from `column` on, wrapped to `width`; a name too long for
// the column gets a line of its own.
std::string help_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                       std::size_t column, int width) {
  const std::size_t text_width =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(width - 2, 11)), column + 11) -
      column;
  std::string out;
  for (const auto& [name, help] : entries) {
    std::string line = "  " + name;
    if (line.size() + 2 > column) {
      out += line + "\n";
      line.clear();
    }
    for (const std::string& help_line : agent::wrap_words(help, text_width)) {
      line.append(column - line.size(), ' ');
      out += line + help_line + "\n";
      line.clear();
    }
  }
  return out;
}

// The column where the option parser starts the help of `options`, so that the positional
// arguments line up with them.
std::size_t option_help_column(const std::vector<OptionSpec>& options) {
  std::size_t longest = 0;
  for (const OptionSpec& option_def : options) {
    std::vector<std::string> forms;
    for (const std::string& name : option_def.names) {
      std::string form = name;
      if (takes_value(option_def)) {
        form += ' ';
        for (const char c : option_def.dest)
          form += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      forms.push_back(std::move(form));
    }
    longest = std::max(longest, join(forms, ", ").size() + 2);
  }
  return std::min(longest + 2, kHelpColumn);
}

// The positional part of a command's usage: required names, then the optional ones each in
// brackets nested in the one before ("DIR [ASSET [VERSION]]").
std::string positional_usage(const CommandEntry& entry) {
  std::string usage;
  std::size_t open = 0;
  for (const PositionalArgument& argument : entry.arguments) {
    if (!usage.empty()) usage += " ";
    if (argument.optional) {
      usage += "[";
      ++open;
    }
    usage += argument.name;
  }
  return usage + std::string(open, ']');
}

std::size_t required_count(const CommandEntry& entry) {
  return static_cast<std::size_t>(
      std::count_if(entry.arguments.begin(), entry.arguments.end(),
                    [](const PositionalArgument& argument) { return !argument.optional; }));
}

std::string commands_section(const std::vector<CommandEntry>& commands, int width) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const CommandEntry& entry : commands) {
    const std::string positional = positional_usage(entry);
    entries.emplace_back(positional.empty() ? entry.name : entry.name + " " + positional,
                         entry.help);
  }
  return "\ncommands:\n" + help_lines(entries, kHelpColumn, width) + "\nRun \"" + kProgramName +
         " COMMAND --help\" for the options of a command.\n";
}

std::string positional_section(const CommandEntry& entry, std::size_t column, int width) {
  if (entry.arguments.empty()) return "";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const PositionalArgument& argument : entry.arguments) {
    entries.emplace_back(argument.name, argument.help);
  }
  return "\npositional arguments:\n" + help_lines(entries, column, width);
}

// Parses the options of one level; its help and usage errors come out with the level's texts.
agent::ParsedOptions parse_level(const Level& level, const std::vector<std::string>& args,
                                 const std::function<std::string()>& help) {
  try {
    return level.parser.parse_known_args(args);
  } catch (const ArgumentParserExit& exit) {
    if (exit.status() == 0) throw ArgumentParserExit(0, help());
    throw ArgumentParserExit(exit.status(), with_level_usage(level, exit.output()));
  }
}

// Whether `arg`, a global option without "=value", takes the next argument as its value. A long
// option may be any unique prefix, as the parser allows; an ambiguous one is left for the parser
// to refuse.
bool takes_next_argument(const std::string& arg, const std::vector<OptionSpec>& table) {
  if (arg.find('=') != std::string::npos) return false;
  std::vector<const OptionSpec*> candidates;
  for (const OptionSpec& option_def : table) {
    for (const std::string& name : option_def.names) {
      if (name == arg) return takes_value(option_def);
      if (arg.starts_with("--") && name.starts_with(arg) &&
          std::find(candidates.begin(), candidates.end(), &option_def) == candidates.end()) {
        candidates.push_back(&option_def);
      }
    }
  }
  return candidates.size() == 1 && takes_value(*candidates.front());
}

// Where the global options end and where the command word is: the first argument that is
// neither a global option nor its value, or the one after a "--".
struct CommandPosition {
  std::size_t options_end = 0;
  std::size_t command = 0;
};

CommandPosition find_command(const std::vector<std::string>& args,
                             const std::vector<OptionSpec>& table) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return {i, i + 1};
    if (arg.size() < 2 || arg[0] != '-') return {i, i};
    if (takes_next_argument(arg, table)) ++i;
  }
  return {args.size(), args.size()};
}

std::optional<std::string> optional_text(const OptionValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

GlobalOptions global_options(const Level& level, const agent::ParsedOptions& parsed,
                             const std::string& default_ini_path) {
  const auto& values = parsed.values;
  GlobalOptions globals;
  globals.server = optional_text(values.at("server"));
  globals.no_ssl = std::get<bool>(values.at("no_ssl"));
  const std::optional<std::string> file = optional_text(values.at("file"));
  globals.config_file = file.value_or(default_ini_path);
  globals.config_file_named = file.has_value();
  globals.env_id = optional_text(values.at("env_id"));
  globals.token = optional_text(values.at("token"));
  globals.token_url = optional_text(values.at("token_url"));
  globals.insecure = std::get<bool>(values.at("insecure"));
  globals.retries = agent::option_long(values.at("retries"));
  globals.upload_timeout = agent::option_long(values.at("upload_timeout"));
  globals.json = std::get<bool>(values.at("json"));
  globals.debug = std::get<bool>(values.at("debug"));
  if (globals.retries < 0 || globals.retries > kMaxRetries) {
    usage_error(level, "argument --retries: must be from 0 to " + std::to_string(kMaxRetries));
  }
  if (globals.upload_timeout < 1 || globals.upload_timeout > kMaxUploadTimeout) {
    usage_error(
        level, "argument --upload-timeout: must be from 1 to " + std::to_string(kMaxUploadTimeout));
  }
  return globals;
}

const CommandEntry& find_entry(const Level& level, const std::vector<CommandEntry>& commands,
                               const std::string& name) {
  const auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](const CommandEntry& entry) { return entry.name == name; });
  if (found != commands.end()) return *found;
  std::vector<std::string> names;
  for (const CommandEntry& entry : commands) names.push_back(utils::py_repr(entry.name));
  usage_error(level, "argument COMMAND: invalid choice: " + utils::py_repr(name) +
                         " (choose from " + join(names, ", ") + ")");
}

// The positional arguments among what the command's parser left: every word, and everything
// after "--"; any other text that begins with "-" is an unknown option.
void take_arguments(const Level& level, const CommandEntry& entry,
                    const std::vector<std::string>& unrecognized, ParsedCommand& command) {
  std::vector<std::string> words;
  std::vector<std::string> unknown;
  bool options_ended = false;
  for (const std::string& item : unrecognized) {
    if (!options_ended && item == "--") {
      options_ended = true;
    } else if (!options_ended && item.size() > 1 && item[0] == '-') {
      unknown.push_back(item);
    } else {
      words.push_back(item);
    }
  }
  for (std::size_t i = entry.arguments.size(); i < words.size(); ++i) unknown.push_back(words[i]);
  if (!unknown.empty()) usage_error(level, "unrecognized arguments: " + join(unknown, " "));
  if (const std::size_t required = required_count(entry); words.size() < required) {
    std::vector<std::string> missing;
    for (std::size_t i = words.size(); i < required; ++i) {
      missing.push_back(entry.arguments[i].name);
    }
    usage_error(level, "the following arguments are required: " + join(missing, ", "));
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    command.arguments.emplace(entry.arguments[i].name, words[i]);
  }
}

// A global option written after the command is refused by its name alone: what follows it may
// be a token, which must not be echoed in the error.
void refuse_global_options(const Level& level, const std::vector<std::string>& unrecognized,
                           const std::vector<OptionSpec>& globals) {
  for (const std::string& item : unrecognized) {
    if (item == "--") return;
    if (item.size() < 2 || item[0] != '-') continue;
    const std::string name = item.substr(0, item.find('='));
    for (const OptionSpec& option_def : globals) {
      const bool named =
          std::any_of(option_def.names.begin(), option_def.names.end(), [&](const auto& n) {
            return n == name || (name.size() > 2 && name.starts_with("--") && n.starts_with(name));
          });
      if (named && option_def.kind != OptionKind::kHelp) {
        usage_error(level, "argument " + name + ": a global option; give it before the command");
      }
    }
  }
}

void check_choices(const Level& level, const CommandEntry& entry, const ParsedCommand& command) {
  for (const CommandOption& option : entry.options) {
    if (option.choices.empty()) continue;
    const std::optional<std::string> value = command.text(option.option.dest);
    if (!value ||
        std::find(option.choices.begin(), option.choices.end(), *value) != option.choices.end()) {
      continue;
    }
    std::vector<std::string> allowed;
    for (const std::string& choice : option.choices) allowed.push_back(utils::py_repr(choice));
    usage_error(level, "argument " + join(option.option.names, "/") + ": invalid choice: " +
                           utils::py_repr(*value) + " (choose from " + join(allowed, ", ") + ")");
  }
}

ParsedCommand parse_command(const CommandEntry& entry, const std::vector<std::string>& args,
                            const std::vector<OptionSpec>& globals, int width) {
  std::vector<OptionSpec> options = {help_option()};
  for (const CommandOption& option : entry.options) options.push_back(option.option);
  const std::size_t column = option_help_column(options);
  const Level level(std::string(kProgramName) + " " + entry.name, entry.help, std::move(options),
                    positional_usage(entry), width);
  const agent::ParsedOptions parsed = parse_level(level, args, [&] {
    return level_help(level, positional_section(entry, column, width),
                      entry.epilog.empty() ? "" : "\n" + entry.epilog);
  });
  ParsedCommand command;
  command.entry = &entry;
  command.options.insert(parsed.values.begin(), parsed.values.end());
  refuse_global_options(level, parsed.unrecognized, globals);
  take_arguments(level, entry, parsed.unrecognized, command);
  check_choices(level, entry, command);
  if (entry.check != nullptr) {
    if (const std::optional<std::string> refused = entry.check(command)) {
      usage_error(level, *refused);
    }
  }
  return command;
}

}  // namespace

const std::string& ParsedCommand::argument(std::string_view name) const {
  const auto found = arguments.find(name);
  if (found == arguments.end()) {
    throw std::out_of_range("no argument " + std::string(name) + " in the command's table entry");
  }
  return found->second;
}

std::optional<std::string> ParsedCommand::optional_argument(std::string_view name) const {
  const auto found = arguments.find(name);
  if (found == arguments.end()) return std::nullopt;
  return found->second;
}

bool ParsedCommand::flag(std::string_view dest) const {
  const auto found = options.find(dest);
  if (found == options.end()) return false;
  const auto* value = std::get_if<bool>(&found->second);
  return value != nullptr && *value;
}

std::optional<std::string> ParsedCommand::text(std::string_view dest) const {
  const auto found = options.find(dest);
  if (found == options.end()) return std::nullopt;
  return optional_text(found->second);
}

Invocation parse_command_line(const std::vector<std::string>& args,
                              const platform::Environment& env,
                              const std::vector<CommandEntry>& commands) {
  const int width = agent::terminal_columns(env);
  const std::string default_ini_path = agent::Arguments(env).default_ini_path();
  const std::vector<OptionSpec> table = global_option_table(env, default_ini_path);
  const CommandPosition position = find_command(args, table);
  const Level level(kProgramName, kDescription, table, "COMMAND ...", width);

  const std::vector<std::string> head(
      args.begin(), args.begin() + static_cast<std::ptrdiff_t>(position.options_end));
  const agent::ParsedOptions parsed = parse_level(
      level, head, [&] { return level_help(level, "", commands_section(commands, width)); });
  if (!parsed.unrecognized.empty()) {
    usage_error(level, "unrecognized arguments: " + join(parsed.unrecognized, " "));
  }
  Invocation invocation;
  invocation.globals = global_options(level, parsed, default_ini_path);
  if (position.command >= args.size()) {
    usage_error(level, "the following arguments are required: COMMAND");
  }
  const CommandEntry& entry = find_entry(level, commands, args[position.command]);
  const std::vector<std::string> tail(
      args.begin() + static_cast<std::ptrdiff_t>(position.command) + 1, args.end());
  invocation.command = parse_command(entry, tail, table, width);
  return invocation;
}

}  // namespace assets_cli
