// Where the Versioned Asset Manager is and how nuv-assets authenticates to it, resolved once from
// the global options, the environment and, for what those leave open, the agent's INI file.
// Reads the INI file only when a setting is missing elsewhere. Main thread only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "assets_cli/command_line.h"
#include "platform/environment.h"

namespace assets_cli {

// A server setting that names no usable server: an unknown scheme, no host, a path where only
// host[:port] may stand, or --no-ssl with an https URL.
class ServerSettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerAddress {
  std::string scheme = "https";  // "http" or "https"
  std::string address{};         // host[:port], without user information
};

// The client-credentials grant's settings. `client_secret` is a secret: never logged or printed.
struct ClientCredentials {
  std::string token_url{};
  std::string client_id{};
  std::string client_secret{};
};

// Invariant: exactly one of `static_token` and `client` is set.
struct ConnectionSettings {
  ServerAddress server{};
  std::optional<std::string> static_token{};  // a secret
  std::optional<ClientCredentials> client{};
};

// A base URL ("https://host:8443", the scheme decides TLS; a path after the host is ignored, as
// the agent does) or a bare host[:port] (https unless `no_ssl`). Throws ServerSettingError.
ServerAddress parse_server(const std::string& text, bool no_ssl);

// The server from --server / NUV_HOST_URL, else the INI file's host_url. The credentials: a
// static token from --token / NUV_TOKEN; else the token URL from --token-url / NUV_TOKEN_URL and
// the client id and secret from NUV_AGENT_CLIENT_ID / NUV_AGENT_CLIENT_SECRET, each falling back
// to the INI file (token_url, agent_client_id, agent_client_secret). Empty values count as
// missing. Throws agent::MissingAgentSettingException naming the first missing setting (or when
// the INI file was named and is absent, or no section can be chosen), ServerSettingError, and
// the INI reader's errors.
ConnectionSettings resolve_connection(const GlobalOptions& options,
                                      const platform::Environment& env);

}  // namespace assets_cli
