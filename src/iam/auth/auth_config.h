// AuthConfig: every setting of the identity component, with the Keycloak addresses derived from
// one token endpoint URL. Instances are built at start-up and only read afterwards; reading is
// safe from any thread. The process-wide values are built once, on first use, from the
// environment that start-up handed over with use_process_environment.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace iam::auth {

inline constexpr std::string_view VERSION = "4.0.5";

inline constexpr std::string_view REALMS_STR = "/realms/";
inline constexpr std::string_view PROTOCOL_STR = "/protocol";
inline constexpr std::string_view OPENID_CONNECT_STR = "/protocol/openid-connect";

// A configuration that cannot be built: a token URL without a realm, a lifetime that is no
// whole number. The message names the offending setting.
class AuthConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Texts by name: an environment, or an environment overlaid by keywords.
using Vars = platform::Environment;
// Constructor keywords in the order given. A value is text, a boolean, a number, or null (none).
using Keywords = std::vector<std::pair<std::string, nlohmann::json>>;

class AuthConfig {
 public:
  // A copy of the process-wide values.
  AuthConfig();
  // The process-wide values overridden by `keywords` (any name is kept); derives the Keycloak
  // addresses when a token URL or base URL keyword is given, looking up the process environment
  // (the one given to use_process_environment).
  explicit AuthConfig(const Keywords& keywords);
  // The same over explicit defaults and environment (what the constructor above uses).
  AuthConfig(const Keywords& keywords, const AuthConfig& defaults, const Vars& environment);

  // The values an environment yields, as computed once for the process.
  static AuthConfig from_environment(const Vars& environment);
  // The process-wide values: from the process environment, computed on first use (throws
  // AuthConfigError then, and again on every later use, when the environment is unusable).
  static const AuthConfig& process_wide();
  // Sets the process environment that process_wide() and the keyword constructor read; until it
  // is called that environment is empty (no variable set). Start-up calls it once, on the main
  // thread, before any other thread exists and before the first use of process_wide().
  static void use_process_environment(Vars environment);

  // Recomputes KEYCLOAK_REALM, KEYCLOAK_BASE_URL, KEYCLOAK_JWT_ISSUER, KEYCLOAK_OIDC_URL,
  // KEYCLOAK_TOKEN_URL and KEYCLOAK_CERT_URL from `token_url` (empty: none) and `vars`.
  void derive_values(std::string_view token_url, const Vars& vars);

  // The value of a setting; null when it has none.
  const nlohmann::json& get(std::string_view name) const;
  void set(std::string name, nlohmann::json value);
  // A setting as text: none for null or absent; numbers and booleans in their JSON form.
  std::optional<std::string> text(std::string_view name) const;
  // Like text(), but none also when the text is empty (secrets, keys, client ids).
  std::optional<std::string> non_empty_text(std::string_view name) const;

  // KEYCLOAK_ENABLED: a boolean, or on exactly when its text is "1".
  bool keycloak_enabled() const;
  // JWT_TOKEN_EXPIRY_SECONDS as a whole number; throws AuthConfigError when it is none.
  long long jwt_token_expiry_seconds() const;

 private:
  struct Empty {};
  explicit AuthConfig(Empty) {}

  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// The derivation steps. `vars` is the lookup table (the process environment when none is given).
std::optional<std::string> _parse_realm(std::string_view token_url, const Vars& vars);
std::string _parse_base_url(std::string_view token_url, const Vars& vars);
std::string _parse_jwt_issuer(std::string_view token_url, std::string_view base_url,
                              const std::optional<std::string>& realm, const Vars& vars);
std::string _build_url(std::string_view base_url, const std::optional<std::string>& realm,
                       std::string_view path);

// A decimal whole number with optional sign and surrounding blanks, as in Python's int() but
// without "_" between digits; nothing when it does not fit (the most negative 64-bit value
// neither).
std::optional<long long> parse_whole_number(std::string_view text);

}  // namespace iam::auth
