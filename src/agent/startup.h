// The start-up steps of the agent, each a function that run_program calls in order on the main
// thread: settings, log level, banner and settings line, certificate step, drive executable check
// and credential check. Not thread-safe; start-up runs before other threads exist.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/settings/agent_settings.h"
#include "agent/version.h"
#include "platform/paths.h"

namespace agent {

// A credential that the chosen mode needs is missing.
class MissingAgentCredentialsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends start-up with `status` after the step has logged why.
class StartupExit : public std::exception {
 public:
  explicit StartupExit(int status) : status_(status) {}
  const char* what() const noexcept override { return "start-up ended"; }
  int status() const { return status_; }

 private:
  int status_;
};

// The version text of the banner: "dev build <build>" for the versions "0.0.0", "trunk" and
// "develop", else the version unchanged.
std::string versionOrBuild(std::string_view version = vorLanAIAgentVersion,
                           std::uint64_t build = vorLanAIAgentBuild);

// Step 1: the settings record from the command line, the environment and, in the default mode,
// the INI file. Throws cli::ArgumentParserExit, InvalidArgumentsException,
// MissingAgentSettingException.
AgentSettings read_settings(const std::vector<std::string>& args, const platform::Environment& env);

// Step 2: "DEBUG" with --debug, else AGENT_LOG_LEVEL when set, else "INFO".
std::string choose_log_level(const AgentSettings& settings, const platform::Environment& env);

// Step 4: "Running Vorlan NUV agent version ..., build ...".
std::string banner_line(std::string_view version = vorLanAIAgentVersion,
                        std::uint64_t build = vorLanAIAgentBuild);
// Step 5: the settings line; it never carries the token or a client secret.
std::string settings_line(const AgentSettings& settings);

// Step 6: the CA bundle that every TLS client verifies peers against. On Windows: the system
// certificate store exported to a PEM file, with the bundle of SSL_CERT_FILE added when the user
// set one. Elsewhere: SSL_CERT_FILE when set (nothing, meaning the system store, when it is
// empty); else nothing (the system store). SSL_CERT_FILE itself is never changed.
std::optional<std::string> load_certificates_from_store(const platform::Environment& env);

// Step 7: logs an error and throws StartupExit(1) when `driveExec` is no existing regular file.
void check_drive_executable(const AgentSettings& settings);

// Step 8: throws MissingAgentCredentialsException naming the first missing credential.
void check_auth_present(const AgentSettings& settings);

}  // namespace agent
