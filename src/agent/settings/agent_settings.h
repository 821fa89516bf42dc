// AgentSettings: the settings record built once at start-up from the command line, the environment
// and the INI file; read-only afterwards, so it may be read from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent {

struct AgentSettings {
  std::optional<std::string> server;  // network location (compatibility mode) or base URL
  long port = 5400;                   // the test tool's XML-RPC port
  std::string driveExec;
  std::string env_name;
  bool ssl = true;
  bool vlfgui = true;
  bool debug = false;
  bool startvlf = true;
  bool designMode = false;
  std::string suiteRootFolder;
  std::optional<std::string> token;  // secret: never logged
  bool retryAuth = false;
  bool keycloakEnabled = true;
  std::string config_file;
  std::optional<std::string> env_id;
  std::optional<std::string> token_url;
  std::vector<std::string> extraVlfArgs;
  // Default mode only; empty in the compatibility mode.
  std::string host_url;
  std::string agent_client_id;
  std::string agent_client_secret;  // secret
  std::string vlf_client_id;
  std::string vlf_client_secret;  // secret
};

}  // namespace agent
