// Typed records of decoded token claims: the legacy token (a "user" claim) and the Keycloak
// access token (realm and client roles), with their role predicates. Records are built once and
// only read afterwards; safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "iam/auth/roles.h"
#include "utils/record.h"

namespace iam::auth {

inline constexpr std::string_view ROLES = "roles";

struct AuthTokenBaseSchema;
// The claims common to both token kinds. `username` is filled by the concrete record.
struct AuthTokenBaseFields : utils::record::identity::SerializableObject {
  using Schema = AuthTokenBaseSchema;

  std::string sub;
  std::int64_t exp = 0;  // seconds since the Unix epoch
  std::int64_t iat = 0;
  std::string iss;
  std::string token;  // the encoded token, when the loader put it into the claims
  std::string username;

  std::int64_t issue_time() const { return iat; }
  // The text form of a token record is the token itself.
  const std::string& str() const { return token; }
  auto registered() const { return std::tie(sub, exp, iat, iss, username, iat, token); }
};
struct AuthTokenBaseSchema : utils::record::CustomSchema<AuthTokenBaseFields> {
  AuthTokenBaseSchema();
};

struct AuthUserSchema;
// The "user" claim of a legacy token.
struct AuthUser : utils::record::identity::SerializableObject {
  using Schema = AuthUserSchema;

  AuthUser() = default;
  AuthUser(std::string username_, std::string role_, bool is_service_ = false)
      : username(std::move(username_)), role(std::move(role_)), is_service(is_service_) {}

  std::string username;
  std::string role;  // "Admin", "User" or "Service"; compared exactly
  bool is_service = false;

  bool is_admin() const { return role == value(UserRole::Admin); }
  bool is_user_or_admin() const { return is_admin() || role == value(UserRole::User); }
  auto registered() const { return std::tie(username, role, is_service); }
};
struct AuthUserSchema : utils::record::CustomSchema<AuthUser> {
  AuthUserSchema();
};

struct AuthTokenSchema;
// A legacy (HS256) token. An administrator's when user.role is "Admin" or user.is_service.
struct AuthToken : AuthTokenBaseFields {
  using Schema = AuthTokenSchema;

  AuthToken() = default;
  AuthToken(std::int64_t exp_, std::int64_t iat_, std::string iss_, AuthUser user_,
            std::string token_ = "", std::string sub_ = "");

  AuthUser user;
  bool is_service = false;
  bool is_admin = false;
  bool is_user_or_admin = false;

  // Fills username and the flags from `user`.
  void compute_flags();
  auto registered() const {
    return std::tuple_cat(AuthTokenBaseFields::registered(),
                          std::tie(user, is_service, is_admin, is_user_or_admin));
  }
};
struct AuthTokenSchema : utils::record::CustomSchema<AuthToken> {
  AuthTokenSchema();
  void instantiate_object(AuthToken& record) const override { record.compute_flags(); }
};

struct RealmRolesSchema;
// The "realm_access" claim.
struct AuthRealmAccess : utils::record::identity::SerializableObject {
  using Schema = RealmRolesSchema;

  AuthRealmAccess() = default;
  explicit AuthRealmAccess(std::vector<std::string> roles_) : roles(std::move(roles_)) {}

  std::vector<std::string> roles;
  auto registered() const { return std::tie(roles); }
};
struct RealmRolesSchema : utils::record::CustomSchema<AuthRealmAccess> {
  RealmRolesSchema();
};

// Client id -> {"roles": [...], ...}.
using ResourceAccess = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct AuthTokenKeycloakSchema;
// A Keycloak (RS256) access token. The flags are computed once, from the role maps.
struct AuthTokenKeycloak : AuthTokenBaseFields {
  using Schema = AuthTokenKeycloakSchema;

  AuthTokenKeycloak() = default;
  AuthTokenKeycloak(nlohmann::json aud_, std::int64_t exp_, std::int64_t iat_, std::string iss_,
                    std::string preferred_username_, ResourceAccess resource_access_,
                    AuthRealmAccess realm_access_ = {}, std::string sub_ = "",
                    std::string token_ = "", std::vector<std::string> groups_ = {},
                    std::string jti_ = "");

  nlohmann::json aud;  // text or list of texts, as in the claims
  std::string jti;
  std::string preferred_username;
  AuthRealmAccess realm_access;
  ResourceAccess resource_access;
  std::vector<std::string> groups;

  bool is_service = false;
  bool is_api_client = false;
  bool is_agent = false;
  bool is_user = false;
  bool is_admin = false;
  bool is_user_or_admin = false;
  bool is_human = false;

  const std::string& jwt_id() const { return jti; }

  // Client role `role` under client id `resource` (catalogue members or texts); false when any
  // level is missing.
  bool has_resource_role(std::string_view resource, std::string_view role) const;
  template <class R, class C>
  requires(std::is_enum_v<R> || std::is_enum_v<C>) bool has_resource_role(const R& resource,
                                                                          const C& role) const {
    return has_resource_role(text_of(resource), text_of(role));
  }
  bool has_realm_role(std::string_view role) const;
  bool has_realm_role(RealmRole role) const { return has_realm_role(value(role)); }
  // `groups` followed by `sub`.
  std::vector<std::string> principals() const;
  bool has_principal_id(std::string_view id) const;
  // exp minus now, in seconds; negative once expired.
  double expiry_sec() const;
  // {"access_token", "expires_in" (expiry_sec cut toward zero), "token_type": "bearer"}.
  nlohmann::ordered_json to_dict() const;

  bool has_admin_role() const;
  bool has_user_role() const;
  bool has_user_or_admin_role() const { return has_admin_role() || has_user_role(); }
  bool can_bypass_acl() const;
  bool has_agent_role() const { return has_realm_role(RealmRole::NUV_AGENT); }
  bool has_api_client_role() const { return has_realm_role(RealmRole::API_CLIENT); }
  bool has_service_account_role() const { return has_realm_role(RealmRole::SERVICE_ACCOUNT); }

  // Fills username and the flags from the role maps.
  void compute_flags();
  auto registered() const {
    return std::tuple_cat(
        AuthTokenBaseFields::registered(),
        std::tie(aud, jti, preferred_username, realm_access, resource_access, groups, is_service,
                 is_api_client, is_agent, is_user, is_admin, is_user_or_admin, is_human));
  }

 private:
  template <class T>
  static std::string_view text_of(const T& item) {
    if constexpr (std::is_enum_v<T>) {
      return value(item);
    } else {
      return std::string_view(item);
    }
  }
};
struct AuthTokenKeycloakSchema : utils::record::CustomSchema<AuthTokenKeycloak> {
  AuthTokenKeycloakSchema();
  void instantiate_object(AuthTokenKeycloak& record) const override { record.compute_flags(); }
};

using AnyAuthToken = std::variant<AuthToken, AuthTokenKeycloak>;

// Loads claims into an AuthTokenKeycloak when the process-wide KEYCLOAK_ENABLED is on, else into
// an AuthToken. Throws utils::record::ValidationError.
AnyAuthToken get_auth_token(const nlohmann::json& claims);

}  // namespace iam::auth
