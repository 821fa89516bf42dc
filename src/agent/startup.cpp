#include "agent/startup.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/settings/arguments.h"
#include "platform/ca_store.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/py_repr.h"

namespace agent {
namespace {

std::string none_or(const std::optional<std::string>& value) { return value ? *value : "None"; }

}  // namespace

std::string versionOrBuild(std::string_view version, std::uint64_t build) {
  if (version == "0.0.0" || version == "trunk" || version == "develop") {
    return fmt::format("dev build {}", build);
  }
  return std::string(version);
}

AgentSettings read_settings(const std::vector<std::string>& args,
                            const platform::Environment& env) {
  const Arguments arguments(env);
  AgentSettings settings = arguments.parse_args(args);
  if (settings.keycloakEnabled) settings = arguments.parse_keycloak_args(std::move(settings));
  return settings;
}

std::string choose_log_level(const AgentSettings& settings, const platform::Environment& env) {
  if (settings.debug) return "DEBUG";
  return platform::env_value(env, "AGENT_LOG_LEVEL").value_or("INFO");
}

std::string banner_line(std::string_view version, std::uint64_t build) {
  return fmt::format("Running Vorlan NUV agent version {}, build {}",
                     versionOrBuild(version, build), build);
}

std::string settings_line(const AgentSettings& s) {
  using utils::py_bool;
  return fmt::format(
      "Arguments server={} name={} port={}, ssl={} vlfgui={} driveExec={} startVLF={} "
      "designMode={} suiteRootFolder={} retryAuth={} extra vlf args={} compatibilityMode={} "
      "tokenUrl={} execution environment ID={}",
      none_or(s.server), s.env_name, s.port, py_bool(s.ssl), py_bool(s.vlfgui), s.driveExec,
      py_bool(s.startvlf), py_bool(s.designMode), s.suiteRootFolder, py_bool(s.retryAuth),
      utils::py_list_repr(s.extraVlfArgs), py_bool(!s.keycloakEnabled), none_or(s.token_url),
      none_or(s.env_id));
}

std::optional<std::string> load_certificates_from_store(const platform::Environment& env) {
  const auto user_bundle = platform::ca_bundle_file(env);
  // The user's bundle is added to the store's certificates, never put in their place: it names
  // what to trust besides the system (a company's own authority), not instead of it.
  const auto bundle = platform::export_system_certificates(env);
  if (!bundle) return user_bundle;
  if (user_bundle) {
    SPDLOG_LOGGER_INFO(utils::log::root(),
                       "The TLS clients now trust the system certificate store and the bundle of "
                       "SSL_CERT_FILE ({}), exported together to {}",
                       *user_bundle, *bundle);
  } else {
    SPDLOG_LOGGER_INFO(utils::log::root(),
                       "The TLS clients now trust the system certificate store, exported to {}",
                       *bundle);
  }
  return bundle;
}

void check_drive_executable(const AgentSettings& settings) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(utils::path_text::to_path(settings.driveExec), ec)) return;
  SPDLOG_LOGGER_ERROR(utils::log::root(),
                      "The Vorlan Functional drive executable was not found at \"{}\"",
                      settings.driveExec);
  throw StartupExit(1);
}

void check_auth_present(const AgentSettings& settings) {
  if (!settings.keycloakEnabled) {
    if (!settings.token || settings.token->empty()) {
      throw MissingAgentCredentialsException("Missing auth token");
    }
    return;
  }
  const std::pair<const std::string*, const char*> checks[] = {
      {&settings.agent_client_id, "Missing agent client_id"},
      {&settings.agent_client_secret, "Missing agent client_secret"},
      {&settings.vlf_client_id, "Missing VLF client_id"},
      {&settings.vlf_client_secret, "Missing VLF client_secret"},
  };
  for (const auto& [value, message] : checks) {
    if (value->empty()) throw MissingAgentCredentialsException(message);
  }
}

}  // namespace agent
