#include "assets_cli/command_line.h"

#include <stdexcept>
#include <utility>

#include "agent/settings/arguments.h"
#include "cli/argument_parser.h"

namespace assets_cli {
namespace {

using cli::OptionKind;
using cli::OptionSpec;
using cli::OptionValue;

constexpr const char* kDescription =
    "Read and change the Versioned Asset Manager of a NUV server from a shell. The server and the "
    "credentials come from the options, the environment variables and the INI file that the "
    "agent uses.";

OptionValue env_or_none(const platform::Environment& env, const char* name) {
  if (auto value = platform::env_value(env, name)) return *std::move(value);
  return std::monostate{};
}

std::vector<OptionSpec> global_option_table(const platform::Environment& env,
                                            const std::string& default_ini_path) {
  using K = OptionKind;
  return {
      {.names = {"-s", "--server"},
       .dest = "server",
       .kind = K::kText,
       .help = "The NUV server: a base URL such as https://nuv.example.com:8443 (the scheme "
               "decides TLS), or host[:port] (https unless --no-ssl).\nENV_VAR: NUV_HOST_URL",
       .default_value = env_or_none(env, "NUV_HOST_URL")},
      {.names = {"--no-ssl"},
       .dest = "no_ssl",
       .kind = K::kStoreTrue,
       .help = "Use plain http for a server given as host[:port]",
       .default_value = false},
      {.names = {"-f", "--file"},
       .dest = "file",
       .kind = K::kText,
       .help = "The agent's INI file; host_url, token_url, agent_client_id and agent_client_secret "
               "are read from it when the command line and the environment leave them open. With "
               "several sections, the one whose host_url and env_id match is used.\nENV_VAR: "
               "NUV_AGENT_CONFIG_FILE. Defaults to " +
               default_ini_path,
       .default_value = env_or_none(env, "NUV_AGENT_CONFIG_FILE")},
      {.names = {"--env-id"},
       .dest = "env_id",
       .kind = K::kText,
       .help = "Execution environment ID that, with the server URL, picks the INI section.\n"
               "ENV_VAR: NUV_EXEC_ENV_ID",
       .default_value = env_or_none(env, "NUV_EXEC_ENV_ID")},
      {.names = {"--token"},
       .dest = "token",
       .kind = K::kText,
       .help = "A static bearer token. Prefer the environment variable: other users can see a "
               "command line.\nENV_VAR: NUV_TOKEN",
       .default_value = env_or_none(env, "NUV_TOKEN")},
      {.names = {"--token-url"},
       .dest = "token_url",
       .kind = K::kText,
       .help = "Token endpoint (.../protocol/openid-connect/token) for client-credentials tokens "
               "when there is no static token; the client id and secret come from "
               "NUV_AGENT_CLIENT_ID and NUV_AGENT_CLIENT_SECRET or the INI file, never from the "
               "command line.\nENV_VAR: NUV_TOKEN_URL",
       .default_value = env_or_none(env, "NUV_TOKEN_URL")},
      {.names = {"--insecure"},
       .dest = "insecure",
       .kind = K::kStoreTrue,
       .help = "Do not verify the asset manager's TLS certificate",
       .default_value = false},
      {.names = {"--retries"},
       .dest = "retries",
       .kind = K::kInt,
       .help = "Retries of a request to the asset manager after a failed connection or a busy "
               "answer (429, 502, 503, 504), with waits of 2, 4, 8 ... seconds; default 5",
       .default_value = kDefaultRetries,
       .range = cli::IntRange{.min = 0, .max = kMaxRetries}},
      {.names = {"--upload-timeout"},
       .dest = "upload_timeout",
       .kind = K::kInt,
       .help = "Seconds without a byte moving after which an upload (create, save, save-publish) "
               "is given up, the wait for the answer included; default " +
               std::to_string(kDefaultUploadTimeout),
       .default_value = kDefaultUploadTimeout,
       .range = cli::IntRange{.min = 1, .max = kMaxUploadTimeout}},
      {.names = {"--json"},
       .dest = "json",
       .kind = K::kStoreTrue,
       .help = "Print each result as one line of JSON",
       .default_value = false},
      {.names = {"--debug"},
       .dest = "debug",
       .kind = K::kStoreTrue,
       .help = "Log the asset manager client's steps on standard error",
       .default_value = false},
  };
}

std::optional<std::string> optional_text(const OptionValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

GlobalOptions global_options(const std::map<std::string, OptionValue>& values,
                             const std::string& default_ini_path) {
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
  globals.retries = cli::option_long(values.at("retries"));
  globals.upload_timeout = cli::option_long(values.at("upload_timeout"));
  globals.json = std::get<bool>(values.at("json"));
  globals.debug = std::get<bool>(values.at("debug"));
  return globals;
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
  const std::string default_ini_path = agent::Arguments(env).default_ini_path();
  std::vector<cli::SubcommandSpec> subcommands;
  for (const CommandEntry& entry : commands) subcommands.push_back(entry.syntax);
  const cli::ArgumentParser parser({.prog = kProgramName,
                                    .description = kDescription,
                                    .options = global_option_table(env, default_ini_path),
                                    .subcommands = std::move(subcommands),
                                    .epilog = std::string("Run \"") + kProgramName +
                                              " COMMAND --help\" for the options of a command.\n",
                                    .width = cli::terminal_columns(env)});
  const cli::ParsedCommandLine parsed = parser.parse_args(args);
  Invocation invocation;
  invocation.globals = global_options(parsed.program.values, default_ini_path);
  ParsedCommand& command = invocation.command;
  command.entry = &commands.at(parsed.subcommand);
  command.options.insert(parsed.command.values.begin(), parsed.command.values.end());
  command.arguments.insert(parsed.command.positionals.begin(), parsed.command.positionals.end());
  if (command.entry->check != nullptr) {
    if (const std::optional<std::string> refused = command.entry->check(command)) {
      parser.subcommand_error(parsed.subcommand, *refused);
    }
  }
  return invocation;
}

}  // namespace assets_cli
