// The agent's token checks at start-up: the server's token check (GET /ai/auth), the RUN-mode
// rights of compatibility-mode tokens, and a ready Keycloak authenticator for given credentials.
// Called on the main thread during start-up; the functions share no state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "iam/auth/authenticator.h"
#include "utils/stop_check.h"

namespace agent {

// A token check refused the agent; where it replaces another error, that error is nested in it.
class TokenValidationException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the token check reaches the server.
struct ServerCheckOptions {
  double http_timeout = iam::auth::kDefaultHttpTimeoutSeconds;  // each wait, as HTTP_TIMEOUT says
  std::optional<std::string> ca_bundle{};  // trusted certificates (PEM); the system store when none
  std::optional<std::string> ca_folder{};  // hashed certificate folder; the system's when none
  // Looked at at least once a second during the call; true ends it with an HttpError.
  utils::StopCheck stop{};
};

// Asks "http(s)://<server>/ai/auth" whether it accepts `token`, within
// iam::auth::kTokenRequestDeadline. Returns when the answer is below 400. Redirects are followed
// within the server's origin only: the token is never sent to another one. Throws
// TokenValidationException for TLS failures, unreachable servers, a redirect to another origin
// (naming the server setting that reaches it), 401 and 404; other statuses pass as
// utils::http::StatusError, other failures unchanged.
void verify_token(const std::string& server, bool is_ssl, const std::string& token,
                  const ServerCheckOptions& options = {});

// In compatibility mode and RUN mode the token must be an administrator's; throws
// TokenValidationException otherwise. Payloads that cannot be read pass their own errors.
void verify_permissions(const std::string& token, bool is_design_mode,
                        bool keycloak_enabled = false);

// Reads the payload without any verification as a legacy token: "Admin" or a service.
bool is_user_an_admin(const std::string& token);

// A Keycloak-mode authenticator for the agent's credentials whose first token the server
// accepted. Each of up to 10 attempts first waits 1 s (through `wait`). The grant and the token
// check both use `options`. Throws std::runtime_error "Failed to verify token: ..." with the
// cause nested.
std::unique_ptr<iam::auth::Authenticator> obtain_keycloak_authenticator(
    const std::string& agent_client, const std::string& agent_secret, const std::string& token_url,
    const std::string& nuv_host_url, const std::function<void(std::chrono::seconds)>& wait = {},
    const ServerCheckOptions& options = {});

}  // namespace agent
