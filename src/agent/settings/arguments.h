// Arguments: builds the settings record AgentSettings from the command line, the environment and
// (in the default mode) one section of the INI file. Used once, by start-up on the main thread.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/settings/agent_settings.h"
#include "cli/argument_parser.h"
#include "platform/paths.h"

namespace agent {

// A setting that is missing everywhere, or an INI section that cannot be chosen.
class MissingAgentSettingException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Command-line arguments that no option takes ("Invalid argument(s): [...]").
class InvalidArgumentsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Setting name to value; a key that is absent has no value.
using SettingsMap = std::map<std::string, std::string>;

// The eight settings of the Keycloak merge, in the order the merge handles them.
inline const std::vector<std::string>& keycloak_keys() {
  static const std::vector<std::string> keys = {
      "host_url",      "token_url",         "agent_client_id", "agent_client_secret",
      "vlf_client_id", "vlf_client_secret", "env_id",          "env_name"};
  return keys;
}

// The network location and TLS choice that a host URL gives.
struct HostUrlParts {
  bool ssl = false;    // the scheme is "https"
  std::string server;  // host[:port]; user information is dropped
};
HostUrlParts split_host_url(const std::string& url);

class Arguments {
 public:
  // Builds the option table; the environment supplies the option defaults.
  explicit Arguments(platform::Environment environment);

  // Throws cli::ArgumentParserExit (help: status 0; malformed: status 2) and
  // InvalidArgumentsException.
  AgentSettings parse_args(const std::vector<std::string>& args) const;
  // The record completed by the Keycloak merge; unchanged in the compatibility mode. Throws
  // MissingAgentSettingException.
  AgentSettings parse_keycloak_args(AgentSettings settings) const;
  // The environment's values of the eight merge settings (set ones only).
  SettingsMap parse_keycloak_env_vars() const;
  // Chooses each of the eight settings from the command line, the environment and the INI
  // section, logging a warning where two sources compete. Throws MissingAgentSettingException.
  SettingsMap merge_settings_and_env_vars(const SettingsMap& ini_settings,
                                          const SettingsMap& env_settings,
                                          const AgentSettings& settings) const;
  // The settings of the INI section that the record selects; may fill `host_url` and `env_id`
  // of the record from the environment. Throws when no section can be chosen.
  SettingsMap load_ini_settings(AgentSettings& settings) const;

  const std::string& default_ini_path() const { return default_ini_path_; }
  const cli::ArgumentParser& parser() const { return parser_; }

 private:
  platform::Environment environment_;
  std::string default_ini_path_;
  cli::ArgumentParser parser_;
};

}  // namespace agent
