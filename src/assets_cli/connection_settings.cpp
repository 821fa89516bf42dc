#include "assets_cli/connection_settings.h"

#include <filesystem>
#include <utility>

#include "agent/settings/arguments.h"
#include "utils/path_text.h"
#include "utils/url.h"

namespace assets_cli {
namespace {

std::optional<std::string> present(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool is_host_port(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '/' || c == '?' || c == '#' || c == '\\' || u == 0x7F) return false;
  }
  return true;
}

// The settings of the agent's INI file, read on first use: a command line and an environment
// that give everything need no file, not even a readable one.
class IniSettings {
 public:
  IniSettings(const GlobalOptions& options, const platform::Environment& env)
      : options_(options), env_(env) {}

  std::optional<std::string> get(const std::string& key) {
    if (!loaded_) loaded_ = load();
    const auto found = loaded_->find(key);
    if (found == loaded_->end()) return std::nullopt;
    return present(found->second);
  }

 private:
  agent::SettingsMap load() const {
    std::error_code ec;
    // The default file is optional; one that the user named must be there (the agent's reader
    // says so).
    if (!options_.config_file_named &&
        !std::filesystem::exists(utils::path_text::to_path(options_.config_file), ec)) {
      return {};
    }
    agent::AgentSettings selection;
    selection.config_file = options_.config_file;
    selection.host_url = options_.server.value_or("");
    selection.env_id = options_.env_id;
    return agent::Arguments(env_).load_ini_settings(selection);
  }

  const GlobalOptions& options_;
  const platform::Environment& env_;
  std::optional<agent::SettingsMap> loaded_;
};

[[noreturn]] void missing(const std::string& key, const std::string& sources,
                          const std::string& ini_path) {
  throw agent::MissingAgentSettingException("[" + key + "] not found in " + sources +
                                            ", or config file " + ini_path + ".");
}

ClientCredentials client_credentials(const GlobalOptions& options, const platform::Environment& env,
                                     IniSettings& ini) {
  const std::string hint = " (or give a static token with --token or NUV_TOKEN)";
  ClientCredentials client;
  auto token_url = present(options.token_url);
  if (!token_url) token_url = ini.get("token_url");
  if (!token_url) missing("token_url", "--token-url, NUV_TOKEN_URL", options.config_file + hint);
  client.token_url = *std::move(token_url);

  auto client_id = present(platform::env_value(env, "NUV_AGENT_CLIENT_ID"));
  if (!client_id) client_id = ini.get("agent_client_id");
  if (!client_id) missing("agent_client_id", "NUV_AGENT_CLIENT_ID", options.config_file + hint);
  client.client_id = *std::move(client_id);

  auto secret = present(platform::env_value(env, "NUV_AGENT_CLIENT_SECRET"));
  if (!secret) secret = ini.get("agent_client_secret");
  if (!secret) {
    missing("agent_client_secret", "NUV_AGENT_CLIENT_SECRET", options.config_file + hint);
  }
  client.client_secret = *std::move(secret);
  return client;
}

}  // namespace

ServerAddress parse_server(const std::string& text, bool no_ssl) {
  ServerAddress server;
  if (text.find("://") == std::string::npos) {
    server.scheme = no_ssl ? "http" : "https";
    server.address = std::string(utils::url::without_user_info(text));
    if (!is_host_port(server.address)) {
      throw ServerSettingError("The server must be a base URL or host[:port]");
    }
    return server;
  }
  const std::string scheme = utils::url::split(text).scheme;
  if (scheme != "http" && scheme != "https") {
    throw ServerSettingError("The server URL's scheme must be http or https, not \"" + scheme +
                             "\"");
  }
  server.scheme = scheme;
  server.address = agent::split_host_url(text).server;
  if (!is_host_port(server.address)) throw ServerSettingError("The server URL names no host");
  if (no_ssl && scheme == "https") {
    throw ServerSettingError("--no-ssl contradicts the https URL of the server " + server.address);
  }
  return server;
}

ConnectionSettings resolve_connection(const GlobalOptions& options,
                                      const platform::Environment& env) {
  IniSettings ini(options, env);
  ConnectionSettings settings;
  auto server = present(options.server);
  if (!server) server = ini.get("host_url");
  if (!server) missing("host_url", "--server, NUV_HOST_URL", options.config_file);
  settings.server = parse_server(*server, options.no_ssl);

  settings.static_token = present(options.token);
  if (!settings.static_token) settings.client = client_credentials(options, env, ini);
  return settings;
}

}  // namespace assets_cli
