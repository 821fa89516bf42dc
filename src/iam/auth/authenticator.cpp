#include "iam/auth/authenticator.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "platform/ca_store.h"
#include "utils/json_parse.h"
#include "utils/text.h"

namespace iam::auth {
namespace {

using Form = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr double kServiceTokenLeewaySeconds = 20;

std::string with_details(std::string_view message, const std::exception& error) {
  return std::string(message) + "\n" + utils::log::error_details(error);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Either stop says so.
utils::StopCheck either(const utils::StopCheck& a, const utils::StopCheck& b) {
  if (!a) return b;
  if (!b) return a;
  return [a, b] { return a() || b(); };
}

}  // namespace

std::string oauth_error_text(std::string_view body) {
  nlohmann::json answer;
  try {
    answer = utils::parse_json(body);
  } catch (const std::exception&) {
    return "";
  }
  if (!answer.is_object()) return "";
  const auto error = answer.find("error");
  if (error == answer.end() || !error->is_string()) return "";
  std::string text = utils::text::printable_cut(error->get<std::string>(), kMaxOAuthErrorChars);
  const auto description = answer.find("error_description");
  if (description != answer.end() && description->is_string() &&
      !description->get<std::string>().empty()) {
    text += ": " + utils::text::printable_cut(description->get<std::string>(), kMaxOAuthErrorChars);
  }
  return text;
}

double system_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double default_http_timeout(const Vars& environment) {
  const auto setting = platform::env_value(environment, "HTTP_TIMEOUT");
  if (!setting) return kDefaultHttpTimeoutSeconds;
  const char* text = setting->c_str();
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  const bool whole_text = end != text && *end == '\0';
  return whole_text && std::isfinite(value) && value > 0 ? value : kDefaultHttpTimeoutSeconds;
}

bool not_expired(const std::optional<double>& expires_at, double leeway_seconds, double now) {
  if (!expires_at || *expires_at == 0) return false;
  return *expires_at - now - leeway_seconds > 0;
}

nlohmann::json parse_endpoint_answer(std::string_view body, const std::string& url) {
  try {
    return utils::parse_json(body);
  } catch (const utils::JsonNestingError&) {
    throw AuthenticatorError("The answer of " + url + " is nested deeper than " +
                             std::to_string(utils::kMaxJsonNesting) + " levels");
  } catch (const nlohmann::json::exception&) {
    // Not JSON, or a number beyond the range of a double.
    throw AuthenticatorError("The answer of " + url + " is not JSON");
  }
}

nlohmann::json token_cache_from_answer(nlohmann::json answer, double now) {
  if (!answer.is_object()) throw AuthenticatorError("The token endpoint's answer is no object");
  if (!answer.contains(ACCESS_TOKEN)) {
    throw AuthenticatorError("The token endpoint's answer has no access_token");
  }
  const auto expires_in = answer.find(EXPIRES_IN);
  if (expires_in == answer.end()) {
    throw AuthenticatorError("The token endpoint's answer has no expires_in");
  }
  if (!expires_in->is_number() || !std::isfinite(expires_in->get<double>())) {
    throw AuthenticatorError("The token endpoint's expires_in is no number");
  }
  const double expires_at = std::round(now + expires_in->get<double>());
  answer[EXPIRES_AT] = expires_at;
  return answer;
}

Authenticator::Authenticator(AuthenticatorOptions options)
    : config_(options.config ? std::move(*options.config) : AuthConfig::process_wide()),
      auth_token_(std::move(options.auth_token)),
      environment_token_(non_empty(platform::env_value(options.environment, "SERVICE_TOKEN"))),
      http_timeout_(options.http_timeout.value_or(default_http_timeout(options.environment))),
      clock_(options.clock ? std::move(options.clock) : Clock(system_clock_seconds)),
      stop_(std::move(options.stop)),
      http_(utils::http::HttpClientOptions{
          .retry = utils::http::authenticator_retry_policy(),
          .ca_bundle = std::move(options.ca_bundle),
          .ca_folder = options.ca_folder ? std::move(options.ca_folder)
                                         : platform::ca_folder(options.environment),
          .sleeper = std::move(options.sleeper)}),
      logger_(utils::log::get(std::string(kAuthenticatorLoggerName))),
      jwks_(JwksOptions{.fetch = [this] {
        const auto cert_url = config_.text("KEYCLOAK_CERT_URL");
        if (!cert_url) throw AuthenticatorError("KEYCLOAK_CERT_URL is not set");
        return _request("GET", *cert_url).dump();
      }}) {
  if (config_.keycloak_enabled()) {
    if (auto pem = config_.non_empty_text("KEYCLOAK_PUBLIC_KEY")) verification_key_ = *pem;
  }
}

std::optional<double> Authenticator::cached_expires_at() const {
  const auto it = token_cache_.find(EXPIRES_AT);
  if (it == token_cache_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> Authenticator::service_token(const utils::StopCheck& stop) {
  platform::RecursiveMutexLock guard(lock_);
  if (!config_.keycloak_enabled()) return _get_nuv_service_token(kServiceTokenLeewaySeconds);
  if (!not_expired(cached_expires_at(), kServiceTokenLeewaySeconds, now())) _get_new_tokens(stop);
  const auto it = token_cache_.find(ACCESS_TOKEN);
  if (it == token_cache_.end()) {
    throw AuthenticatorError("The token endpoint's answer has no access_token");
  }
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) throw AuthenticatorError("The token endpoint's access_token is no text");
  return it->get<std::string>();
}

std::string Authenticator::_get_nuv_service_token(double leeway_seconds) {
  platform::RecursiveMutexLock guard(lock_);
  if (auth_token_ && !auth_token_->empty()) return *auth_token_;
  if (not_expired(cached_expires_at(), leeway_seconds, now())) {
    return token_cache_[ACCESS_TOKEN].get<std::string>();
  }
  if (environment_token_) {
    const std::string& token = *environment_token_;
    try {
      const auto claims = decode_token(token);
      if (claims.contains("exp") && claims["exp"].is_number()) {
        const double exp = claims["exp"].get<double>();
        if (not_expired(exp, leeway_seconds, now())) {
          token_cache_ = {{ACCESS_TOKEN, token}, {EXPIRES_AT, exp}};
          return token;
        }
      }
    } catch (const ExpiredSignatureError&) {
      SPDLOG_LOGGER_DEBUG(logger_, "Expired service token. Signing new one.");
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(
          logger_, "{}",
          with_details(fmt::format("Invalid or malformed service token: {}", error.what()), error));
      throw;
    }
  }
  TokenSpec descriptor;
  descriptor.username = "service";
  descriptor.is_admin = true;
  descriptor.is_service = true;
  descriptor.issue_time = TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(now())));
  descriptor.duration = config_.jwt_token_expiry_seconds();
  const std::string token = create_token(descriptor);
  const auto claims = decode_token(token);
  token_cache_ = {{ACCESS_TOKEN, token}, {EXPIRES_AT, claims.at("exp")}};
  return token;
}

nlohmann::json Authenticator::_get_new_tokens(const utils::StopCheck& stop) {
  return _get_keycloak_service_tokens({{"client_id", config_.text("KEYCLOAK_CLIENT_ID")},
                                       {"client_secret", config_.text("KEYCLOAK_CLIENT_SECRET")},
                                       {"grant_type", "client_credentials"}},
                                      stop);
}

nlohmann::json Authenticator::_get_keycloak_service_tokens(const Form& payload,
                                                           const utils::StopCheck& stop) {
  platform::RecursiveMutexLock guard(lock_);
  const auto token_url = config_.text("KEYCLOAK_TOKEN_URL");
  if (!token_url || token_url->empty()) {
    throw AuthenticatorError("KEYCLOAK_TOKEN_URL is not set: cannot obtain a service token");
  }
  auto answer = _request("POST", *token_url, payload, stop);
  if (!answer.is_object()) throw AuthenticatorError("The token endpoint's answer is no object");
  // An answer without a usable token must not count as cached, or every call would fail until the
  // announced expiry instead of asking again.
  token_cache_ = nlohmann::json::object();
  token_cache_ = token_cache_from_answer(std::move(answer), now());
  return token_cache_;
}

nlohmann::json Authenticator::_request(const std::string& method, const std::string& url,
                                       const Form& data, const utils::StopCheck& stop) {
  utils::http::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = utils::http::Seconds(http_timeout_);
  if (method == "GET") request.max_body_bytes = kMaxKeySetBytes;  // the key set request
  request.deadline = kTokenRequestDeadline;
  request.stop = either(stop_, stop);
  if (!data.empty()) request.set_form(data);
  request.set_header("Content-Type", "application/x-www-form-urlencoded");
  const auto response = http_.send(request);
  if (response.status >= 400) {
    // "verify" or "Client Error" would misname it: the request itself failed, and the provider's
    // own reason (invalid_client, unauthorized_client, ...) is what tells a wrong secret from
    // an unknown client.
    const bool token_request = method == "POST";
    std::string text =
        std::string(token_request ? "The token request to " : "The key set request to ") + url +
        " failed: " + std::to_string(response.status) + " " + response.reason;
    if (const auto reason = oauth_error_text(response.body); !reason.empty()) {
      text += " (" + reason + ")";
    }
    throw utils::http::StatusError(text, response.status, response.reason, response.headers,
                                   response.body, response.url);
  }
  return parse_endpoint_answer(response.body, url);
}

VerificationKey Authenticator::verification_key() {
  {
    platform::MutexLock guard(key_mutex_);
    if (verification_key_) return *verification_key_;
  }
  if (!config_.keycloak_enabled()) {
    VerificationKey secret = config_.text("JWT_SECRET").value_or("");
    platform::MutexLock guard(key_mutex_);
    verification_key_ = secret;
    return secret;
  }
  try {
    return jwks_.first_key();
  } catch (const std::exception& error) {
    SPDLOG_LOGGER_ERROR(logger_, "{}", with_details("Failed to get Keycloak public key", error));
    throw;
  }
}

VerificationKey Authenticator::token_key(std::string_view token) {
  {
    platform::MutexLock guard(key_mutex_);
    if (verification_key_) return *verification_key_;
  }
  if (!config_.keycloak_enabled()) return verification_key();
  try {
    return jwks_.key_for(token);
  } catch (const JwtError& error) {
    // A token that names no key of the set, or is malformed: not a failure to get the key set.
    if (dynamic_cast<const KeySetError*>(&error) == nullptr) throw;
    SPDLOG_LOGGER_ERROR(logger_, "{}", with_details("Failed to get Keycloak public key", error));
    throw;
  } catch (const std::exception& error) {
    SPDLOG_LOGGER_ERROR(logger_, "{}", with_details("Failed to get Keycloak public key", error));
    throw;
  }
}

nlohmann::json Authenticator::decode_token(
    std::string_view token, const std::optional<VerificationKey>& secret_or_public_key,
    const std::optional<std::string>& issuer, const std::optional<std::string>& audience) {
  SPDLOG_LOGGER_DEBUG(logger_, "Verifying token");
  try {
    const bool given =
        secret_or_public_key && !(std::holds_alternative<std::string>(*secret_or_public_key) &&
                                  std::get<std::string>(*secret_or_public_key).empty());
    const VerificationKey key = given ? *secret_or_public_key : token_key(token);
    if (config_.keycloak_enabled()) {
      return decode_rs256_token(token, key, issuer.value_or(""), audience);
    }
    const auto* secret = std::get_if<std::string>(&key);
    if (secret == nullptr) throw InvalidKeyError("An RSA key cannot verify an HS256 token");
    return decode_hs256_token(token, *secret, issuer.value_or(""));
  } catch (const std::exception& error) {
    SPDLOG_LOGGER_WARN(
        utils::log::root(), "{}",
        with_details(fmt::format("Token verification failed: {}", error.what()), error));
    throw;
  }
}

nlohmann::json Authenticator::decode_hs256_token(std::string_view token,
                                                 const std::string& jwt_secret,
                                                 const std::string& issuer) {
  const std::string secret =
      jwt_secret.empty() ? config_.text("JWT_SECRET").value_or("") : jwt_secret;
  JwtChecks checks;
  checks.issuer = issuer.empty() ? config_.text("JWT_ISSUER").value_or("") : issuer;
  checks.verify_audience = true;
  return jwt_decode(token, JwtAlgorithm::HS256, secret, checks);
}

nlohmann::json Authenticator::decode_rs256_token(std::string_view token,
                                                 const std::optional<VerificationKey>& public_key,
                                                 const std::string& issuer,
                                                 const std::optional<std::string>& audience) {
  VerificationKey key = std::string();
  if (public_key) key = *public_key;
  if (std::holds_alternative<std::string>(key) && std::get<std::string>(key).empty()) {
    const auto configured = config_.non_empty_text("KEYCLOAK_PUBLIC_KEY");
    if (!configured) throw InvalidKeyError("KEYCLOAK_PUBLIC_KEY is not set: cannot verify");
    key = *configured;
  }
  JwtChecks checks;
  checks.issuer = issuer.empty() ? config_.text("KEYCLOAK_JWT_ISSUER").value_or("") : issuer;
  checks.verify_audience = audience && !audience->empty();
  if (checks.verify_audience) checks.audience = audience;
  return jwt_decode(token, JwtAlgorithm::RS256, key, checks);
}

bool Authenticator::authorize(const TokenOrClaims& token, const std::vector<UserRole>& user_roles,
                              const std::vector<ClientRole>& kc_roles,
                              const std::optional<Resource>& resource) {
  if (config_.keycloak_enabled()) return keycloak_authorize(token, user_roles, kc_roles, resource);
  return nuv_authorize(token, user_roles);
}

bool Authenticator::keycloak_authorize(const TokenOrClaims& token,
                                       const std::vector<UserRole>& user_roles,
                                       const std::vector<ClientRole>& kc_roles,
                                       const std::optional<Resource>& resource) {
  nlohmann::json claims;
  if (const auto* text = std::get_if<std::string>(&token)) {
    try {
      std::optional<std::string> audience;
      if (resource) audience = value(*resource);
      claims = decode_token(*text, std::nullopt, std::nullopt, audience);
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(
          logger_, "{}",
          with_details(fmt::format(fmt::runtime(INVALID_TOKEN_ERROR), error.what()), error));
      return false;
    }
  } else {
    claims = std::get<nlohmann::json>(token);
  }
  for (const UserRole role : user_roles) {
    try {
      if (keycloak_authorize_user(claims, name(role))) return true;
    } catch (const std::exception&) {
      // A role without a Keycloak counterpart (Service) or a malformed claim: no match.
    }
  }
  if (!resource) return false;
  for (const ClientRole role : kc_roles) {
    try {
      if (keycloak_resource_access(claims, value(role), value(*resource))) return true;
    } catch (const std::exception&) {
      // The client or its roles are absent from the claims: no match.
    }
  }
  return false;
}

bool Authenticator::keycloak_authorize_user(const nlohmann::json& claims,
                                            std::string_view role_name) {
  const auto role = from_name<KeycloakRole>(role_name);
  if (!role) throw std::out_of_range("No Keycloak role named " + std::string(role_name));
  return keycloak_resource_access(claims, value(*role),
                                  config_.text("KEYCLOAK_WEB_CLIENT_ID").value_or(""));
}

bool Authenticator::keycloak_resource_access(const nlohmann::json& claims, std::string_view role,
                                             std::string_view client_id) {
  const auto& roles = claims.at("resource_access").at(std::string(client_id)).at("roles");
  if (!roles.is_array()) return false;
  for (const auto& item : roles) {
    if (item.is_string() && item.get<std::string>() == role) return true;
  }
  return false;
}

bool Authenticator::nuv_authorize(const TokenOrClaims& token,
                                  const std::vector<UserRole>& user_roles) {
  nlohmann::json claims;
  if (const auto* text = std::get_if<std::string>(&token)) {
    try {
      claims = decode_token(*text);
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(
          logger_, "{}",
          with_details(fmt::format(fmt::runtime(INVALID_TOKEN_ERROR), error.what()), error));
      return false;
    }
  } else {
    claims = std::get<nlohmann::json>(token);
  }
  if (!claims.is_object() || !claims.contains("user")) return false;
  const auto& user = claims["user"];
  if (user.is_null() || user.empty() || !user.is_object()) return false;
  if (user.contains("is_service") && user["is_service"] == true) return true;
  for (const UserRole role : user_roles) {
    try {
      if (nuv_user_authorize(claims, name(role))) return true;
    } catch (const std::exception&) {
      // A malformed claim: no match.
    }
  }
  return false;
}

bool Authenticator::nuv_user_authorize(const nlohmann::json& claims, std::string_view role_name) {
  const auto role = from_name<UserRole>(role_name);
  if (!role) throw std::out_of_range("No user role named " + std::string(role_name));
  return claims.at("user").at("role") == value(*role);
}

std::string Authenticator::create_token(const TokenSpec& descriptor) {
  TokenSpec signed_spec = descriptor;
  if (!signed_spec.duration) signed_spec.duration = config_.jwt_token_expiry_seconds();
  const bool secret_given = descriptor.jwt_secret && !descriptor.jwt_secret->empty();
  if (config_.keycloak_enabled()) {
    if (!secret_given) {
      const auto key = config_.non_empty_text("KEYCLOAK_PRIVATE_KEY");
      if (!key)
        throw InvalidKeyError("KEYCLOAK_PRIVATE_KEY is not set: cannot sign an RS256 token");
      signed_spec.jwt_secret = *key;
    }
    if (!signed_spec.audience) signed_spec.audience = "";
    if (!signed_spec.azp) signed_spec.azp = "";
    if (signed_spec.issuer.empty()) {
      signed_spec.issuer = config_.text("KEYCLOAK_JWT_ISSUER").value_or("");
    }
    return create_rs256_token(signed_spec);
  }
  if (!secret_given) {
    const auto secret = config_.non_empty_text("JWT_SECRET");
    if (!secret) throw InvalidKeyError("JWT_SECRET is not set: cannot sign a legacy token");
    signed_spec.jwt_secret = *secret;
  }
  signed_spec.issuer = config_.text("JWT_ISSUER").value_or("");
  return create_hs256_token(signed_spec);
}

}  // namespace iam::auth
