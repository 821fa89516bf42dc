#include "agent/token_checks.h"

#include <thread>

#include "iam/auth/jwt.h"
#include "iam/auth/token_records.h"
#include "utils/log.h"
#include "utils/url.h"

namespace agent {
namespace {

constexpr int kObtainAttempts = 10;
constexpr auto kObtainWait = std::chrono::seconds(1);

// What to tell the operator when the server at `address` sent the token check to `location` on
// another origin: the server setting and TLS choice that reach that origin directly.
std::string redirect_advice(const std::string& address, const std::string& location) {
  const auto parts = utils::url::split(location);
  const std::string netloc = parts.netloc.value_or("");
  const std::string server(utils::url::without_user_info(netloc));
  std::string advice = "The server at " + address + " redirected the token check to " + location +
                       ", another origin, where the token is not sent";
  if (parts.scheme == "http" || parts.scheme == "https") {
    advice += ": set the server URL to " + parts.scheme + "://" + server + " (server " + server +
              ", SSL " + (parts.scheme == "https" ? "on" : "off") + ")";
  }
  return advice;
}

}  // namespace

void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  const ServerCheckOptions& options) {
  const std::string address = std::string(is_ssl ? "https" : "http") + "://" + server;
  SPDLOG_LOGGER_INFO(utils::log::root(), "Verifying token against server {}", address);
  // One call of its own: no retries, redirects followed, bounded like the other HTTP calls.
  utils::http::HttpClient client({.ca_bundle = options.ca_bundle, .ca_folder = options.ca_folder});
  utils::http::HttpRequest request;
  request.url = address + "/ai/auth";
  request.set_header("Authorization", "Bearer " + token);
  request.timeout = utils::http::Seconds(options.http_timeout);
  request.deadline = iam::auth::kTokenRequestDeadline;
  request.stop = options.stop;
  utils::http::HttpResponse response;
  try {
    response = client.send(request);
  } catch (const utils::http::RedirectError& error) {
    // libcurl would follow it without the Authorization header, and the other origin's
    // "Invalid token" would hide the real cause.
    std::throw_with_nested(TokenValidationException(redirect_advice(address, error.location())));
  } catch (const utils::http::TlsError& error) {
    std::throw_with_nested(TokenValidationException(std::string("SSL error: ") + error.what()));
  } catch (const utils::http::ProxyRefusalError& error) {
    // The proxy's answer is the cause: said on the line itself, not only in the details.
    std::throw_with_nested(TokenValidationException("Unable to connect to server at " + address +
                                                    ": " + error.what()));
  } catch (const utils::http::ConnectError&) {
    std::throw_with_nested(TokenValidationException("Unable to connect to server at " + address));
  }
  if (response.status < 400) {
    SPDLOG_LOGGER_INFO(utils::log::root(), "Token verified");
    return;
  }
  if (response.status == 401) throw TokenValidationException("Invalid token");
  if (response.status == 404) throw TokenValidationException("Auth endpoint not found");
  response.raise_for_status();
}

bool is_user_an_admin(const std::string& token) {
  const auto claims = iam::auth::jwt_unverified_claims(token);
  return utils::record::load<iam::auth::AuthToken>(claims).is_admin;
}

void verify_permissions(const std::string& token, bool is_design_mode, bool keycloak_enabled) {
  if (keycloak_enabled || is_design_mode) return;
  if (!is_user_an_admin(token)) {
    throw TokenValidationException("You need to be an administrator to use the agent in RUN mode");
  }
}

std::unique_ptr<iam::auth::Authenticator> obtain_keycloak_authenticator(
    const std::string& agent_client, const std::string& agent_secret, const std::string& token_url,
    const std::string& nuv_host_url, const std::function<void(std::chrono::seconds)>& wait,
    const ServerCheckOptions& options) {
  const auto scheme_end = nuv_host_url.find("://");
  const std::string scheme =
      scheme_end == std::string::npos ? "" : nuv_host_url.substr(0, scheme_end);
  std::string server =
      scheme_end == std::string::npos ? nuv_host_url : nuv_host_url.substr(scheme_end + 3);
  server = server.substr(0, server.find_first_of("/?#"));
  const bool is_ssl = scheme == "https";
  SPDLOG_LOGGER_INFO(utils::log::root(), "Obtaining token from server for {}", agent_client);
  try {
    auto authenticator = std::make_unique<iam::auth::Authenticator>(iam::auth::AuthenticatorOptions{
        .config = iam::auth::AuthConfig({{"KEYCLOAK_ENABLED", true},
                                         {"KEYCLOAK_TOKEN_URL", token_url},
                                         {"KEYCLOAK_CLIENT_ID", agent_client},
                                         {"KEYCLOAK_CLIENT_SECRET", agent_secret}}),
        .http_timeout = options.http_timeout,
        .ca_bundle = options.ca_bundle,
        .ca_folder = options.ca_folder,
        .stop = options.stop});
    for (int attempt = 0; attempt < kObtainAttempts; ++attempt) {
      if (wait) {
        wait(kObtainWait);
      } else {
        std::this_thread::sleep_for(kObtainWait);
      }
      if (const auto token = authenticator->service_token()) {
        verify_token(server, is_ssl, *token, options);
        return authenticator;
      }
    }
    throw std::runtime_error("Failed to obtain token for agent with id: [" + agent_client + "]");
  } catch (const std::exception& error) {
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to verify token: ") + error.what()));
  }
}

}  // namespace agent
