// Authenticator: the service token that the agent presents to the platform's services (injected,
// legacy HS256 or Keycloak client-credentials grant, cached until 20 s before expiry), the key
// that verifies tokens, and token decoding, authorisation and creation.
//
// Thread-safety: service_token takes a re-entrant lock held across the grant and its retries, so
// concurrent callers wait and then share one cached token. verification_key guards only its
// cache (two threads may both fetch the key set). Everything else reads immutable settings.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "iam/auth/auth_config.h"
#include "iam/auth/jwks.h"
#include "iam/auth/jwt.h"
#include "iam/auth/roles.h"
#include "platform/thread_annotations.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/stop_check.h"

namespace iam::auth {

inline constexpr std::string_view ACCESS_TOKEN = "access_token";
inline constexpr std::string_view EXPIRES_IN = "expires_in";
inline constexpr std::string_view EXPIRES_AT = "expires_at";
inline constexpr std::string_view ERROR_AUTHORIZATION = "error/authorization";
inline constexpr std::string_view INVALID_TOKEN_ERROR = "Invalid token error: {}";

inline constexpr std::string_view kAuthenticatorLoggerName = "vorlan.iam.auth.authenticator";

// An answer of the token or key-set endpoint that cannot be used (not JSON, a member missing or
// of the wrong type). The text never holds the answer itself, which may carry secrets.
class AuthenticatorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider's reason in an error answer: "error: error_description" from a JSON object body,
// each cut to kMaxOAuthErrorChars and with every byte outside printable ASCII replaced by "?";
// empty when the body has no text "error".
std::string oauth_error_text(std::string_view body);
inline constexpr std::size_t kMaxOAuthErrorChars = 200;  // a reason, not a page

// The whole time one token or key-set request may take, retries and their waits included:
// within systemd's default start time-out (90 s), so that an endpoint that accepts and never
// answers fails start-up with its own reason rather than being killed. The retry policy's
// back-off waits (63 s in all) fit in it when the endpoint refuses at once.
inline constexpr auto kTokenRequestDeadline = std::chrono::seconds(90);

// Seconds since the Unix epoch, with fractions.
using Clock = std::function<double()>;
double system_clock_seconds();

// Time-out of each wait of an HTTP call when HTTP_TIMEOUT says nothing usable.
inline constexpr double kDefaultHttpTimeoutSeconds = 20;

// HTTP_TIMEOUT of `environment` in seconds (20 when absent, not a number or not above 0).
double default_http_timeout(const Vars& environment);

// True when `expires_at` is given (not none, not zero) and lies more than `leeway_seconds` after
// `now`.
bool not_expired(const std::optional<double>& expires_at, double leeway_seconds = 0,
                 double now = system_clock_seconds());

// An answer body of the token or key-set endpoint at `url` as JSON. Throws AuthenticatorError for
// a body that is not JSON or is nested deeper than utils::kMaxJsonNesting.
nlohmann::json parse_endpoint_answer(std::string_view body, const std::string& url);

// The token endpoint's answer as the token cache keeps it: the answer with EXPIRES_AT (`now` +
// expires_in, rounded) added. Throws AuthenticatorError when it is no object, has no access_token,
// or has no finite number expires_in.
nlohmann::json token_cache_from_answer(nlohmann::json answer, double now);

struct AuthenticatorOptions {
  std::optional<AuthConfig> config{};       // the process-wide values when none
  std::optional<std::string> auth_token{};  // the injected token (legacy mode's service token)
  // The process environment as start-up read it: SERVICE_TOKEN (legacy mode's token to reuse
  // while valid) and HTTP_TIMEOUT come from here. Empty: neither is set.
  Vars environment{};
  std::optional<double> http_timeout{};    // seconds; default_http_timeout(environment) when none
  std::optional<std::string> ca_bundle{};  // trusted certificates (PEM); the system store when none
  // A hashed folder of trusted certificates; SSL_CERT_DIR of `environment` when none.
  std::optional<std::string> ca_folder{};
  // Looked at during every wait and transfer of the authenticator's requests (at least every
  // 0.1 s in a back-off, once a second in a transfer); true ends the request with an HttpError.
  utils::StopCheck stop{};
  Clock clock{};  // "now" of the token cache; the system clock when empty
  std::function<void(utils::http::Seconds)> sleeper{};  // back-off waits; sleeping when empty
};

// A token text, or claims that were already decoded (used as they come, without verification).
using TokenOrClaims = std::variant<std::string, nlohmann::json>;

class Authenticator {
 public:
  explicit Authenticator(AuthenticatorOptions options = {});
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The bearer token for the platform's services. May block on HTTP; throws the HTTP client's
  // errors (a StatusError naming the request for an error status), AuthenticatorError, JwtError.
  // None only when the token endpoint answers a null access_token. `stop` ends a grant in progress
  // as the options' stop does (either one suffices).
  std::optional<std::string> service_token(const utils::StopCheck& stop = {});
  // The HS256 secret (legacy) or the RSA public key (Keycloak: configured PEM, or the first RS256
  // signing key of the key set). Throws on failure after logging it.
  VerificationKey verification_key() EXCLUDES(key_mutex_);

  // ---- Decoding (throws JwtError and the key retrieval's errors).
  nlohmann::json decode_token(std::string_view token,
                              const std::optional<VerificationKey>& secret_or_public_key = {},
                              const std::optional<std::string>& issuer = {},
                              const std::optional<std::string>& audience = {});
  nlohmann::json decode_hs256_token(std::string_view token, const std::string& jwt_secret = "",
                                    const std::string& issuer = "");
  nlohmann::json decode_rs256_token(std::string_view token,
                                    const std::optional<VerificationKey>& public_key = {},
                                    const std::string& issuer = "",
                                    const std::optional<std::string>& audience = {});

  // ---- Authorisation: true when the token grants one of the roles. Never throws for a bad
  // token (it is logged and refused).
  bool authorize(const TokenOrClaims& token, const std::vector<UserRole>& user_roles = {},
                 const std::vector<ClientRole>& kc_roles = {},
                 const std::optional<Resource>& resource = {});
  bool keycloak_authorize(const TokenOrClaims& token, const std::vector<UserRole>& user_roles,
                          const std::vector<ClientRole>& kc_roles,
                          const std::optional<Resource>& resource);
  bool keycloak_authorize_user(const nlohmann::json& claims, std::string_view role_name);
  // Throws when a level (resource_access, the client, its roles) is missing.
  bool keycloak_resource_access(const nlohmann::json& claims, std::string_view role,
                                std::string_view client_id);
  bool nuv_authorize(const TokenOrClaims& token, const std::vector<UserRole>& user_roles);
  bool nuv_user_authorize(const nlohmann::json& claims, std::string_view role_name);

  // Signs a token of the configured kind (see TokenSpec; an unset duration is the configured
  // lifetime, an unset audience and azp are empty texts).
  std::string create_token(const TokenSpec& descriptor);

  // The legacy path of service_token.
  std::string _get_nuv_service_token(double leeway_seconds = 20);
  // The client-credentials grant: replaces the cache and returns it.
  nlohmann::json _get_new_tokens(const utils::StopCheck& stop = {});
  nlohmann::json _get_keycloak_service_tokens(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& payload,
      const utils::StopCheck& stop = {});
  // One exchange (form-encoded body) within kTokenRequestDeadline; the parsed JSON answer.
  // Throws utils::http::StatusError from 400 up, its text naming the request, the status and
  // the provider's OAuth error and error_description (RFC 6749 section 5.2) when the answer
  // carries them (oauth_error_text); never the answer's other members.
  nlohmann::json _request(
      const std::string& method, const std::string& url,
      const std::vector<std::pair<std::string, std::optional<std::string>>>& data = {},
      const utils::StopCheck& stop = {});

  const AuthConfig& config() const { return config_; }
  double http_timeout() const { return http_timeout_; }
  const std::optional<std::string>& ca_bundle() const { return http_.options().ca_bundle; }
  const std::optional<std::string>& ca_folder() const { return http_.options().ca_folder; }
  const utils::StopCheck& stop() const { return stop_; }
  const std::optional<std::string>& auth_token() const { return auth_token_; }

 private:
  double now() const { return clock_(); }
  std::optional<double> cached_expires_at() const REQUIRES(lock_);
  // The key that verifies `token`: the configured secret or PEM, else the key of the key set
  // that the token's header names.
  VerificationKey token_key(std::string_view token) EXCLUDES(key_mutex_);

  const AuthConfig config_;
  const std::optional<std::string> auth_token_;
  const std::optional<std::string> environment_token_;  // SERVICE_TOKEN, when set and not empty
  const double http_timeout_;
  const Clock clock_;
  const utils::StopCheck stop_;
  utils::http::HttpClient http_;
  const utils::log::Logger logger_;
  JwksCache jwks_;  // the provider's key set (Keycloak mode without a configured public key)

  // Taken again by the token functions that service_token calls with it held.
  platform::RecursiveMutex lock_;
  nlohmann::json token_cache_ GUARDED_BY(lock_) = nlohmann::json::object();

  platform::Mutex key_mutex_;
  std::optional<VerificationKey> verification_key_ GUARDED_BY(key_mutex_);
};

}  // namespace iam::auth
