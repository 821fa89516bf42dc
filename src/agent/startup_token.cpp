#include "agent/startup_token.h"

#include <thread>

#include "agent/startup.h"
#include "agent/token_checks.h"
#include "utils/log.h"

namespace agent {
namespace {

std::string service_token_text(iam::auth::Authenticator& authenticator) {
  auto token = authenticator.service_token();
  if (!token) throw iam::auth::AuthenticatorError("The token endpoint gave no access token");
  return *token;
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
  while (true) {
    try {
      verify_token(
          settings.server.value_or(""), settings.ssl, service_token_text(authenticator),
          {.http_timeout = authenticator.http_timeout(), .ca_bundle = authenticator.ca_bundle()});
      return;
    } catch (const TokenValidationException& error) {
      SPDLOG_LOGGER_ERROR(log, "Failed to verify token\n{}", utils::log::error_details(error));
    } catch (const std::exception& error) {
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
