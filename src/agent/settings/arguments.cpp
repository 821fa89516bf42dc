#include "agent/settings/arguments.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/settings/constants.h"
#include "agent/settings/ini_config_parser.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/py_repr.h"
#include "utils/url.h"

namespace agent {
namespace {

using cli::OptionKind;
using cli::OptionSpec;
using cli::OptionValue;
using platform::env_value;

// Environment variables of the eight merge settings.
const std::map<std::string, std::string>& keycloak_env_names() {
  static const std::map<std::string, std::string> names = {
      {"host_url", "NUV_HOST_URL"},
      {"token_url", "NUV_TOKEN_URL"},
      {"agent_client_id", "NUV_AGENT_CLIENT_ID"},
      {"agent_client_secret", "NUV_AGENT_CLIENT_SECRET"},
      {"vlf_client_id", "NUV_VLF_CLIENT_ID"},
      {"vlf_client_secret", "NUV_VLF_CLIENT_SECRET"},
      {"env_id", "NUV_EXEC_ENV_ID"},
      {"env_name", "NUV_EXEC_ENV_NAME"},
  };
  return names;
}

OptionValue text_or_none(const std::optional<std::string>& value) {
  if (value) return *value;
  return std::monostate{};
}

std::vector<OptionSpec> option_table(const platform::Environment& env,
                                     const std::string& default_ini_path) {
  using K = OptionKind;
  const auto env_or = [&](const char* name, OptionValue fallback) -> OptionValue {
    if (auto value = env_value(env, name)) return *value;
    return fallback;
  };
  const bool compatibility = env_value(env, "NUV_COMPATIBILITY_MODE") == "1";
  return {
      {.names = {"-s", "--server", "--host-url"},
       .dest = "server",
       .kind = K::kText,
       .help = "The NUV server to connect to, as a base URL such as https://nuv.example.com\n"
               "ENV_VAR: NUV_HOST_URL",
       .default_value = text_or_none(env_value(env, "NUV_HOST_URL"))},
      {.names = {"-p", "--port"},
       .dest = "port",
       .kind = K::kInt,
       .help = fmt::format("The port to run Vorlan Functional drive on default={0}\n"
                           "ENV_VAR: VORLANDRIVE_PORT ",
                           DEFAULT_VORLANDRIVE_PORT),
       .default_value = env_or("VORLANDRIVE_PORT", DEFAULT_VORLANDRIVE_PORT)},
      {.names = {"-e", "--driveExec"},
       .dest = "driveExec",
       .kind = K::kText,
       .help = fmt::format(
           "The location of the Vorlan Functional drive Executable default location={0}\n"
           "ENV_VAR: VORLANDRIVE_EXEC",
           DEFAULT_VORLANDRIVE_EXECUTABLE),
       .default_value = env_or("VORLANDRIVE_EXEC", std::string(DEFAULT_VORLANDRIVE_EXECUTABLE))},
      {.names = {"-n", "--name", "--env_name"},
       .dest = "env_name",
       .kind = K::kText,
       .help = "A name for the agent connection to be used in Vorlan AI settings. If unspecified "
               "an IP address will be used.\nENV_VAR: NUV_EXEC_ENV_NAME",
       .default_value = env_or("NUV_EXEC_ENV_NAME", std::string())},
      {.names = {"--ssl"},
       .dest = "ssl",
       .kind = K::kStoreTrue,
       .help = "Use ssl connection to server (Default). Compatibility mode only",
       .default_value = true},
      {.names = {"--no-ssl"},
       .dest = "ssl",
       .kind = K::kStoreFalse,
       .help = "Do not use ssl connection to server. Compatibility mode only",
       .default_value = true},
      {.names = {"--vlfgui"},
       .dest = "vlfgui",
       .kind = K::kStoreTrue,
       .help = "Start the Vorlan Functional GUI",
       .default_value = true},
      {.names = {"--no-vlfgui"},
       .dest = "vlfgui",
       .kind = K::kStoreFalse,
       .help = "do not start the Vorlan Functional GUI",
       .default_value = true},
      {.names = {"--debug"},
       .dest = "debug",
       .kind = K::kStoreTrue,
       .help = "run the agent in debug mode (more messaging)",
       .default_value = false},
      {.names = {"--no-start-vlf"},
       .dest = "startvlf",
       .kind = K::kStoreFalse,
       .help = "Do not start Vorlan Functional, expect it to already be running on specified port",
       .default_value = true},
      {.names = {"--design-mode"},
       .dest = "designMode",
       .kind = K::kStoreTrue,
       .help = "connect to the server as a Design execution environment",
       .default_value = false},
      {.names = {"--suite-root-folder"},
       .dest = "suiteRootFolder",
       .kind = K::kText,
       .help = "The full path to a folder. Vorlan Functional suites will be uploaded and "
               "downloaded as sub-folders of the specified root folder. \nENV_VAR: "
               "VORLANDRIVE_SUITE_ROOT",
       .default_value = env_or("VORLANDRIVE_SUITE_ROOT", std::string())},
      {.names = {"--token"},
       .dest = "token",
       .kind = K::kText,
       .help = "The token to use to authenticate against the server. Compatibility Mode NUV "
               "authentication only."},
      {.names = {"--retry-auth"},
       .dest = "retryAuth",
       .kind = K::kStoreTrue,
       .help = "Retry authentication indefinitely",
       .default_value = false},
      {.names = {"--compatibility-mode"},
       .dest = "keycloakEnabled",
       .kind = K::kStoreFalse,
       .help = "Enable Compatibility Mode for connections to NUV 5.3 and below.",
       .default_value = !compatibility},
      {.names = {"-f", "--file"},
       .dest = "config_file",
       .kind = K::kText,
       .help = "Specify location of local .ini file that contains ALL config settings. To be used "
               "in conjunction with --env-id. \nENV_VAR: NUV_AGENT_CONFIG_FILEDefaults to " +
               default_ini_path,
       .default_value = env_or("NUV_AGENT_CONFIG_FILE", default_ini_path)},
      {.names = {"--env-id"},
       .dest = "env_id",
       .kind = K::kText,
       .help = "Specify ID of Execution Environment. To be used in conjunction with server URL to "
               "uniquely identify section to be used from .ini file when there are multiple "
               "sections.\nENV_VAR: NUV_EXEC_ENV_ID",
       .default_value = text_or_none(env_value(env, "NUV_EXEC_ENV_ID"))},
      {.names = {"--token-url"},
       .dest = "token_url",
       .kind = K::kText,
       .help = "Tokend endpoint for authentication /protocol/openid-connect/token.\n"
               "ENV_VAR: NUV_TOKEN_URL",
       .default_value = text_or_none(env_value(env, "NUV_TOKEN_URL"))},
  };
}

std::optional<std::string> optional_text(const OptionValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

std::string none_or(const std::optional<std::string>& value) { return value ? *value : "None"; }

bool present(const std::string* value) { return value != nullptr && !value->empty(); }

const std::string* find(const SettingsMap& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

HostUrlParts split_host_url(const std::string& url) {
  const utils::url::Parts url_parts = utils::url::split(url);
  HostUrlParts parts;
  parts.ssl = url_parts.scheme == "https";
  // User information ("user:password@") is not part of the server's address and must not be
  // logged with it.
  if (url_parts.netloc) parts.server = utils::url::without_user_info(*url_parts.netloc);
  return parts;
}

Arguments::Arguments(platform::Environment environment)
    : environment_(std::move(environment)),
      default_ini_path_(utils::path_text::to_text(
          utils::path_text::to_path(platform::home_directory(environment_)) / ".vorlanNUV.ini")),
      parser_({.prog = "nuv-agent",
               .description = "Vorlan NUV Agent",
               .options = option_table(environment_, default_ini_path_),
               .width = cli::terminal_columns(environment_)}) {}

AgentSettings Arguments::parse_args(const std::vector<std::string>& args) const {
  cli::ParsedOptions parsed = parser_.parse_known_args(args);
  auto& values = parsed.values;
  AgentSettings settings;
  settings.server = optional_text(values["server"]);
  settings.port = cli::option_long(values["port"]);
  settings.driveExec = std::get<std::string>(values["driveExec"]);
  settings.env_name = std::get<std::string>(values["env_name"]);
  settings.ssl = std::get<bool>(values["ssl"]);
  settings.vlfgui = std::get<bool>(values["vlfgui"]);
  settings.debug = std::get<bool>(values["debug"]);
  settings.startvlf = std::get<bool>(values["startvlf"]);
  settings.designMode = std::get<bool>(values["designMode"]);
  settings.suiteRootFolder = std::get<std::string>(values["suiteRootFolder"]);
  settings.token = optional_text(values["token"]);
  settings.retryAuth = std::get<bool>(values["retryAuth"]);
  settings.keycloakEnabled = std::get<bool>(values["keycloakEnabled"]);
  settings.config_file = std::get<std::string>(values["config_file"]);
  settings.env_id = optional_text(values["env_id"]);
  settings.token_url = optional_text(values["token_url"]);

  const std::vector<std::string>& unrecognized = parsed.unrecognized;
  if (unrecognized.empty()) return settings;
  if (unrecognized.front() == "--") {
    settings.extraVlfArgs.assign(unrecognized.begin() + 1, unrecognized.end());
    return settings;
  }
  std::vector<std::string> refused;
  for (const std::string& item : unrecognized) {
    if (item == "--") break;
    refused.push_back(item);
  }
  throw InvalidArgumentsException("Invalid argument(s): " + utils::py_list_repr(refused));
}

SettingsMap Arguments::parse_keycloak_env_vars() const {
  SettingsMap values;
  for (const std::string& key : keycloak_keys()) {
    if (auto value = env_value(environment_, keycloak_env_names().at(key))) values[key] = *value;
  }
  return values;
}

SettingsMap Arguments::load_ini_settings(AgentSettings& settings) const {
  std::string path = settings.config_file;
  if (path.starts_with('~')) {
    path = platform::expand_user(path, environment_);
  } else {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(utils::path_text::to_path(path), ec);
    if (!ec) absolute = std::filesystem::weakly_canonical(absolute, ec);
    if (!ec) path = utils::path_text::to_text(absolute);
  }
  std::error_code ec;
  if (!std::filesystem::exists(utils::path_text::to_path(path), ec)) {
    throw MissingAgentSettingException("Specified --file not found at " + path + ".");
  }
  IniConfigParser config;
  config.read_ini_file(path);
  const std::vector<std::string> sections = config.sections();
  const auto to_map = [](const IniConfigParser::Items& items) {
    return SettingsMap(items.begin(), items.end());
  };
  if (sections.size() == 1) return to_map(config.get_config_items_by_section(sections.front()));

  std::optional<std::string> host_url;
  if (!settings.host_url.empty()) host_url = settings.host_url;
  if (!host_url || host_url->empty()) {
    host_url = env_value(environment_, "NUV_HOST_URL");
    settings.host_url = host_url.value_or("");
  }
  if (!settings.env_id || settings.env_id->empty()) {
    settings.env_id = env_value(environment_, "NUV_EXEC_ENV_ID");
  }
  const std::optional<std::string>& env_id = settings.env_id;
  if (host_url && !host_url->empty() && env_id && !env_id->empty()) {
    for (const std::string& section : sections) {
      if (config.get(section, "host_url") == *host_url &&
          config.get(section, "env_id") == *env_id) {
        return to_map(config.get_config_items_by_section(section));
      }
    }
    throw MissingAgentSettingException(
        fmt::format("Failed finding section with the host_url: [{}] and execution env_id: [{}] "
                    "specified.",
                    *host_url, *env_id));
  }
  throw MissingAgentSettingException(fmt::format("--host-url: [{}] or --env-id: [{}] not specified",
                                                 none_or(host_url), none_or(env_id)));
}

SettingsMap Arguments::merge_settings_and_env_vars(const SettingsMap& ini_settings,
                                                   const SettingsMap& env_settings,
                                                   const AgentSettings& settings) const {
  const std::map<std::string, std::optional<std::string>> cli_values = {
      {"host_url", settings.host_url},
      {"token_url", settings.token_url},
      {"env_id", settings.env_id},
      {"env_name", settings.env_name},
  };
  SettingsMap merged;
  for (const std::string& key : keycloak_keys()) {
    const std::string* env = find(env_settings, key);
    const std::string* ini = find(ini_settings, key);
    const std::string* cli = nullptr;
    if (const auto it = cli_values.find(key); it != cli_values.end() && it->second) {
      cli = &*it->second;
    }
    if (present(env) && present(cli)) {
      SPDLOG_LOGGER_WARN(utils::log::root(),
                         "Setting [{0}] was passed from both CLI args and env vars. Using  [{0}] "
                         "setting from command line arguments. ",
                         key);
      merged[key] = *cli;
    } else if (present(ini) && present(env)) {
      SPDLOG_LOGGER_WARN(utils::log::root(),
                         "Setting [{0}] was passed from both config file and env vars. Using [{0}] "
                         "setting from env vars. ",
                         key);
      merged[key] = *env;
    } else if (present(cli)) {
      merged[key] = *cli;
    } else if (present(ini)) {
      merged[key] = *ini;
    } else if (present(env)) {
      merged[key] = *env;
    } else {
      throw MissingAgentSettingException("[" + key +
                                         "] not found in CLI args, env vars, or config file.");
    }
  }
  return merged;
}

AgentSettings Arguments::parse_keycloak_args(AgentSettings settings) const {
  if (!settings.keycloakEnabled) return settings;
  settings.host_url = settings.server.value_or("");
  SettingsMap ini_settings;
  try {
    ini_settings = load_ini_settings(settings);
  } catch (const std::exception& error) {
    SPDLOG_LOGGER_WARN(utils::log::root(), "Error loading .ini config file. {}", error.what());
  }
  const SettingsMap merged =
      merge_settings_and_env_vars(ini_settings, parse_keycloak_env_vars(), settings);
  settings.host_url = merged.at("host_url");
  settings.token_url = merged.at("token_url");
  settings.agent_client_id = merged.at("agent_client_id");
  settings.agent_client_secret = merged.at("agent_client_secret");
  settings.vlf_client_id = merged.at("vlf_client_id");
  settings.vlf_client_secret = merged.at("vlf_client_secret");
  settings.env_id = merged.at("env_id");
  settings.env_name = merged.at("env_name");
  const HostUrlParts parts = split_host_url(settings.host_url);
  settings.ssl = parts.ssl;
  settings.server = parts.server;
  return settings;
}

}  // namespace agent
