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
      {{"-h", "--help"}, "help", K::kHelp, "show this help message and exit", {}},
      {{"-s", "--server", "--host-url"},
       "server",
       K::kText,
       "The NUV server to connect to, as a base URL such as https://nuv.example.com\n"
       "ENV_VAR: NUV_HOST_URL",
       text_or_none(env_value(env, "NUV_HOST_URL"))},
      {{"-p", "--port"},
       "port",
       K::kInt,
       fmt::format("The port to run Vorlan Functional drive on default={0}\n"
                   "ENV_VAR: VORLANDRIVE_PORT ",
                   DEFAULT_VORLANDRIVE_PORT),
       env_or("VORLANDRIVE_PORT", DEFAULT_VORLANDRIVE_PORT)},
      {{"-e", "--driveExec"},
       "driveExec",
       K::kText,
       fmt::format("The location of the Vorlan Functional drive Executable default location={0}\n"
                   "ENV_VAR: VORLANDRIVE_EXEC",
                   DEFAULT_VORLANDRIVE_EXECUTABLE),
       env_or("VORLANDRIVE_EXEC", std::string(DEFAULT_VORLANDRIVE_EXECUTABLE))},
      {{"-n", "--name", "--env_name"},
       "env_name",
       K::kText,
       "A name for the agent connection to be used in Vorlan AI settings. If unspecified an IP "
       "address will be used.\nENV_VAR: NUV_EXEC_ENV_NAME",
       env_or("NUV_EXEC_ENV_NAME", std::string())},
      {{"--ssl"},
       "ssl",
       K::kStoreTrue,
       "Use ssl connection to server (Default). Compatibility mode only",
       true},
      {{"--no-ssl"},
       "ssl",
       K::kStoreFalse,
       "Do not use ssl connection to server. Compatibility mode only",
       true},
      {{"--vlfgui"}, "vlfgui", K::kStoreTrue, "Start the Vorlan Functional GUI", true},
      {{"--no-vlfgui"}, "vlfgui", K::kStoreFalse, "do not start the Vorlan Functional GUI", true},
      {{"--debug"}, "debug", K::kStoreTrue, "run the agent in debug mode (more messaging)", false},
      {{"--no-start-vlf"},
       "startvlf",
       K::kStoreFalse,
       "Do not start Vorlan Functional, expect it to already be running on specified port",
       true},
      {{"--design-mode"},
       "designMode",
       K::kStoreTrue,
       "connect to the server as a Design execution environment",
       false},
      {{"--suite-root-folder"},
       "suiteRootFolder",
       K::kText,
       "The full path to a folder. Vorlan Functional suites will be uploaded and downloaded as "
       "sub-folders of the specified root folder. \nENV_VAR: VORLANDRIVE_SUITE_ROOT",
       env_or("VORLANDRIVE_SUITE_ROOT", std::string())},
      {{"--token"},
       "token",
       K::kText,
       "The token to use to authenticate against the server. Compatibility Mode NUV "
       "authentication only.",
       std::monostate{}},
      {{"--retry-auth"}, "retryAuth", K::kStoreTrue, "Retry authentication indefinitely", false},
      {{"--compatibility-mode"},
       "keycloakEnabled",
       K::kStoreFalse,
       "Enable Compatibility Mode for connections to NUV 5.3 and below.",
       !compatibility},
      {{"-f", "--file"},
       "config_file",
       K::kText,
       "Specify location of local .ini file that contains ALL config settings. To be used in "
       "conjunction with --env-id. \nENV_VAR: NUV_AGENT_CONFIG_FILEDefaults to " +
           default_ini_path,
       env_or("NUV_AGENT_CONFIG_FILE", default_ini_path)},
      {{"--env-id"},
       "env_id",
       K::kText,
       "Specify ID of Execution Environment. To be used in conjunction with server URL to "
       "uniquely identify section to be used from .ini file when there are multiple sections.\n"
       "ENV_VAR: NUV_EXEC_ENV_ID",
       text_or_none(env_value(env, "NUV_EXEC_ENV_ID"))},
      {{"--token-url"},
       "token_url",
       K::kText,
       "Tokend endpoint for authentication /protocol/openid-connect/token.\n"
       "ENV_VAR: NUV_TOKEN_URL",
       text_or_none(env_value(env, "NUV_TOKEN_URL"))},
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
      parser_("nuv-agent", "Vorlan NUV Agent", option_table(environment_, default_ini_path_),
              terminal_columns(environment_)) {}

AgentSettings Arguments::parse_args(const std::vector<std::string>& args) const {
  ParsedOptions parsed = parser_.parse_known_args(args);
  auto& values = parsed.values;
  AgentSettings settings;
  settings.server = optional_text(values["server"]);
  settings.port = option_long(values["port"]);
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
