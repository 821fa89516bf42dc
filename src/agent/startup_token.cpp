#include "agent/startup_token.h"

#include <thread>

#include "agent/startup.h"
#include "agent/stop_request.h"
#include "agent/token_checks.h"
#include "utils/log.h"

namespace agent {
namespace {

std::string service_token_text(iam::auth::Authenticator& authenticator,
                               const utils::StopCheck& stop = {}) {
  auto token = authenticator.service_token(stop);
  if (!token) throw iam::auth::AuthenticatorError("The token endpoint gave no access token");
  return *token;
}

// The service token for the check. A failed grant is said to be one (the log line's "Failed to
// verify token" alone would misname it), with the token endpoint's address: the transport's own
// texts ("Couldn't connect to server") do not give it.
std::string obtain_token(const AgentSettings& settings, iam::auth::Authenticator& authenticator,
                         const utils::StopCheck& stop) {
  try {
    return service_token_text(authenticator, stop);
  } catch (const utils::http::StatusError&) {
    throw;  // the authenticator's text names the request and the provider's reason
  } catch (const std::exception& error) {
    if (!settings.keycloakEnabled) throw;
    std::throw_with_nested(TokenRequestError("The token request to " +
                                             settings.token_url.value_or("the token endpoint") +
                                             " failed: " + error.what()));
  }
}

// A stop as `wait` reports it: asked to wait no time, it throws once the loop must end.
utils::StopCheck stop_of(const std::function<void(std::chrono::seconds)>& wait) {
  if (!wait) return {};
  return [wait] {
    try {
      wait(std::chrono::seconds(0));
      return false;
    } catch (const StopRequested&) {
      return true;
    }
  };
}

}  // namespace

std::unique_ptr<iam::auth::Authenticator> build_authenticator(
    const AgentSettings& settings, iam::auth::AuthenticatorOptions options) {
  iam::auth::Keywords keywords = {
      {"KEYCLOAK_ENABLED", settings.keycloakEnabled},
      {"KEYCLOAK_TOKEN_URL",
       settings.token_url ? nlohmann::json(*settings.token_url) : nlohmann::json()},
      {"KEYCLOAK_CLIENT_ID", settings.agent_client_id},
      {"KEYCLOAK_CLIENT_SECRET", settings.agent_client_secret}};
  options.config = iam::auth::AuthConfig(keywords);
  options.auth_token = settings.token;
  return std::make_unique<iam::auth::Authenticator>(std::move(options));
}

void verify_token_loop(const AgentSettings& settings, iam::auth::Authenticator& authenticator,
                       const std::function<void(std::chrono::seconds)>& wait) {
  const auto& log = utils::log::root();
  // Either the loop's stop or the authenticator's own ends a call in progress within a second.
  const utils::StopCheck loop_stop = stop_of(wait);
  const utils::StopCheck& own_stop = authenticator.stop();
  const utils::StopCheck stop = [loop_stop, own_stop] {
    return (loop_stop && loop_stop()) || (own_stop && own_stop());
  };
  while (true) {
    try {
      const std::string token = obtain_token(settings, authenticator, stop);
      verify_token(settings.server.value_or(""), settings.ssl, token,
                   {.http_timeout = authenticator.http_timeout(),
                    .ca_bundle = authenticator.ca_bundle(),
                    .ca_folder = authenticator.ca_folder(),
                    .stop = stop});
      return;
    } catch (const TokenValidationException& error) {
      if (wait) wait(std::chrono::seconds(0));  // a stop ends start-up as a stop, not a failure
      SPDLOG_LOGGER_ERROR(log, "Failed to verify token\n{}", utils::log::error_details(error));
    } catch (const std::exception& error) {
      if (wait) wait(std::chrono::seconds(0));
      SPDLOG_LOGGER_ERROR(log, "Failed to verify token {}\n{}", error.what(),
                          utils::log::error_details(error));
    }
    if (!settings.retryAuth) throw StartupExit(1);
    if (wait) {
      wait(kAuthRetryInterval);
    } else {
      std::this_thread::sleep_for(kAuthRetryInterval);
    }
    SPDLOG_LOGGER_INFO(log, "Retrying authorization");
  }
}

void check_rights(const AgentSettings& settings, iam::auth::Authenticator& authenticator) {
  try {
    verify_permissions(service_token_text(authenticator), settings.designMode,
                       settings.keycloakEnabled);
  } catch (const TokenValidationException& error) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}", error.what());
    throw StartupExit(1);
  }
}

}  // namespace agent
