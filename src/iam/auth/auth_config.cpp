#include "iam/auth/auth_config.h"

#include <cstdint>
#include <limits>

#include "iam/auth/deployment.h"
#include "utils/py_int.h"
#include "utils/url.h"

namespace iam::auth {
namespace {

constexpr long long kDefaultTokenExpirySeconds = 31536000;  // 365 days

std::optional<std::string> lookup(const Vars& vars, std::string_view name) {
  const auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> lookup_non_empty(const Vars& vars, std::string_view name) {
  auto value = lookup(vars, name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string json_as_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Written once by start-up before other threads exist; only read afterwards.
Vars& process_environment() {
  static Vars environment;
  return environment;
}

}  // namespace

std::optional<long long> parse_whole_number(std::string_view text) {
  // Python's syntax without the "_" between digits, and within the positive range mirrored.
  if (text.find('_') != std::string_view::npos) return std::nullopt;
  const auto number = utils::parse_python_int(text);
  if (!number || *number == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return *number;
}

std::optional<std::string> _parse_realm(std::string_view token_url, const Vars& vars) {
  if (token_url.empty()) return lookup(vars, "KEYCLOAK_REALM");
  const std::string_view before_protocol = token_url.substr(0, token_url.find(PROTOCOL_STR));
  const auto realms = before_protocol.find(REALMS_STR);
  if (realms == std::string_view::npos) {
    throw AuthConfigError("Cannot find the realm in the Keycloak token URL '" +
                          std::string(token_url) + "': it holds no \"/realms/\"" +
                          " before \"/protocol\"");
  }
  std::string_view realm = before_protocol.substr(realms + REALMS_STR.size());
  return std::string(realm.substr(0, realm.find(REALMS_STR)));
}

std::string _parse_base_url(std::string_view token_url, const Vars& vars) {
  std::string base;
  if (!token_url.empty()) {
    base = std::string(token_url.substr(0, token_url.find(REALMS_STR)));
  } else {
    base = lookup(vars, "KEYCLOAK_BASE_URL").value_or(std::string(kBuiltInIdentityBaseUrl));
  }
  return utils::url::normalise_base(base);
}

std::string _parse_jwt_issuer(std::string_view token_url, std::string_view base_url,
                              const std::optional<std::string>& realm, const Vars& vars) {
  if (auto issuer = lookup_non_empty(vars, "KEYCLOAK_JWT_ISSUER")) return *issuer;
  if (!token_url.empty()) return std::string(token_url.substr(0, token_url.find(PROTOCOL_STR)));
  return std::string(base_url) + std::string(REALMS_STR) + realm.value_or("");
}

std::string _build_url(std::string_view base_url, const std::optional<std::string>& realm,
                       std::string_view path) {
  return utils::url::normalise_base(base_url) + std::string(REALMS_STR) + realm.value_or("") +
         std::string(path);
}

AuthConfig::AuthConfig() : AuthConfig(process_wide()) {}

AuthConfig::AuthConfig(const Keywords& keywords)
    : AuthConfig(keywords, process_wide(), process_environment()) {}

AuthConfig::AuthConfig(const Keywords& keywords, const AuthConfig& defaults,
                       const Vars& environment)
    : values_(defaults.values_) {
  for (const auto& [name, value] : keywords) values_[name] = value;

  auto keyword_text = [&](std::string_view name) -> std::string {
    std::string text;
    for (const auto& [key, value] : keywords) {
      if (key == name) text = value.is_null() ? "" : json_as_text(value);
    }
    return text;
  };
  const std::string token_url = keyword_text("KEYCLOAK_TOKEN_URL");
  const std::string base_url = keyword_text("KEYCLOAK_BASE_URL");
  if (token_url.empty() && base_url.empty()) return;

  Vars vars = environment;
  for (const auto& [name, value] : keywords) {
    if (value.is_null()) {
      vars.erase(name);
    } else {
      vars[name] = json_as_text(value);
    }
  }
  derive_values(token_url, vars);
}

AuthConfig AuthConfig::from_environment(const Vars& environment) {
  AuthConfig config(Empty{});
  auto& v = config.values_;
  auto from_env = [&](const char* name, nlohmann::json fallback) {
    const auto value = lookup(environment, name);
    v[name] = value ? nlohmann::json(*value) : std::move(fallback);
  };
  from_env("ACL_ENDPOINT", nullptr);
  v["KEYCLOAK_ENABLED"] = lookup(environment, "KEYCLOAK_ENABLED").value_or("1") == "1";
  if (const auto expiry = lookup(environment, "JWT_TOKEN_EXPIRY_SECONDS")) {
    const auto seconds = parse_whole_number(*expiry);
    if (!seconds) {
      throw AuthConfigError("The environment variable JWT_TOKEN_EXPIRY_SECONDS is not a decimal " +
                            std::string("whole number"));
    }
    v["JWT_TOKEN_EXPIRY_SECONDS"] = *seconds;
  } else {
    v["JWT_TOKEN_EXPIRY_SECONDS"] = kDefaultTokenExpirySeconds;
  }
  from_env("JWT_ISSUER", std::string(kBuiltInJwtIssuer));
  from_env("JWT_SECRET", nullptr);
  from_env("KEYCLOAK_WEB_CLIENT_ID", "client:nuv:user_agent:web");
  from_env("KEYCLOAK_CLIENT_ID", nullptr);
  from_env("KEYCLOAK_CLIENT_SECRET", nullptr);
  from_env("KEYCLOAK_CLIENT_REGISTRAR_CLIENT_ID", "client:nuv:s2s:agent_registrar");
  from_env("KEYCLOAK_CLIENT_REGISTRAR_CLIENT_SECRET", nullptr);
  from_env("KEYCLOAK_AUDIENCE", "account");
  from_env("KEYCLOAK_PUBLIC_KEY", nullptr);
  from_env("KEYCLOAK_PRIVATE_KEY", nullptr);
  from_env("KEYCLOAK_REDIRECT_URL", nullptr);
  config.derive_values(lookup_non_empty(environment, "KEYCLOAK_TOKEN_URL").value_or(""),
                       environment);
  return config;
}

const AuthConfig& AuthConfig::process_wide() {
  static const AuthConfig values = from_environment(process_environment());
  return values;
}

void AuthConfig::use_process_environment(Vars environment) {
  process_environment() = std::move(environment);
}

void AuthConfig::derive_values(std::string_view token_url, const Vars& vars) {
  auto realm = _parse_realm(token_url, vars);
  const std::string base_url = _parse_base_url(token_url, vars);
  const std::string issuer = _parse_jwt_issuer(token_url, base_url, realm, vars);
  const std::string oidc_url = _build_url(base_url, realm, OPENID_CONNECT_STR);
  values_["KEYCLOAK_REALM"] = realm ? nlohmann::json(*realm) : nlohmann::json();
  values_["KEYCLOAK_BASE_URL"] = base_url;
  values_["KEYCLOAK_JWT_ISSUER"] = issuer;
  values_["KEYCLOAK_OIDC_URL"] = oidc_url;
  values_["KEYCLOAK_TOKEN_URL"] = oidc_url + "/token";
  values_["KEYCLOAK_CERT_URL"] = oidc_url + "/certs";
}

const nlohmann::json& AuthConfig::get(std::string_view name) const {
  static const nlohmann::json kNone;
  const auto it = values_.find(name);
  return it == values_.end() ? kNone : it->second;
}

void AuthConfig::set(std::string name, nlohmann::json value) {
  values_[std::move(name)] = std::move(value);
}

std::optional<std::string> AuthConfig::text(std::string_view name) const {
  const auto& value = get(name);
  if (value.is_null()) return std::nullopt;
  return json_as_text(value);
}

std::optional<std::string> AuthConfig::non_empty_text(std::string_view name) const {
  auto value = text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool AuthConfig::keycloak_enabled() const {
  const auto& value = get("KEYCLOAK_ENABLED");
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return value.get<std::string>() == "1";
  if (value.is_number_integer()) return value.get<long long>() == 1;
  return false;
}

long long AuthConfig::jwt_token_expiry_seconds() const {
  const auto& value = get("JWT_TOKEN_EXPIRY_SECONDS");
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    if (auto number = parse_whole_number(value.get<std::string>())) return *number;
  }
  throw AuthConfigError("JWT_TOKEN_EXPIRY_SECONDS is not a whole number of seconds");
}

}  // namespace iam::auth
