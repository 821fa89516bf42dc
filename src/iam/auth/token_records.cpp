#include "iam/auth/token_records.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "iam/auth/auth_config.h"

namespace iam::auth {

using namespace utils::record;

AuthTokenBaseSchema::AuthTokenBaseSchema()
    : CustomSchema({field("exp", &AuthTokenBaseFields::exp, integer()).required(),
                    field("iat", &AuthTokenBaseFields::iat, integer()).required(),
                    field("iss", &AuthTokenBaseFields::iss, text()).required(),
                    field("sub", &AuthTokenBaseFields::sub, text()),
                    field("token", &AuthTokenBaseFields::token, text())}) {}

AuthUserSchema::AuthUserSchema()
    : CustomSchema({field("username", &AuthUser::username, text()).required(),
                    field("role", &AuthUser::role, text()).required(),
                    field("is_service", &AuthUser::is_service, boolean())}) {}

AuthTokenSchema::AuthTokenSchema()
    : CustomSchema(schema_of<AuthTokenBaseFields>(),
                   {field("user", &AuthToken::user, nested<AuthUser>()).required()}) {}

RealmRolesSchema::RealmRolesSchema()
    : CustomSchema(
          {field(std::string(ROLES), &AuthRealmAccess::roles, list_of(text())).required()}) {}

AuthTokenKeycloakSchema::AuthTokenKeycloakSchema()
    : CustomSchema(
          schema_of<AuthTokenBaseFields>(),
          {field("aud", &AuthTokenKeycloak::aud, raw()).required(),
           field("jti", &AuthTokenKeycloak::jti, text()),
           field("preferred_username", &AuthTokenKeycloak::preferred_username, text()).required(),
           field("realm_access", &AuthTokenKeycloak::realm_access, nested<AuthRealmAccess>()),
           field("resource_access", &AuthTokenKeycloak::resource_access,
                 map_of(map_of(list_of(text()))))
               .required(),
           field("groups", &AuthTokenKeycloak::groups, list_of(text()))}) {}

AuthToken::AuthToken(std::int64_t exp_, std::int64_t iat_, std::string iss_, AuthUser user_,
                     std::string token_, std::string sub_)
    : user(std::move(user_)) {
  exp = exp_;
  iat = iat_;
  iss = std::move(iss_);
  token = std::move(token_);
  sub = std::move(sub_);
  compute_flags();
}

void AuthToken::compute_flags() {
  username = user.username;
  is_service = user.is_service;
  is_admin = user.is_admin() || is_service;
  is_user_or_admin = user.is_user_or_admin();
}

AuthTokenKeycloak::AuthTokenKeycloak(nlohmann::json aud_, std::int64_t exp_, std::int64_t iat_,
                                     std::string iss_, std::string preferred_username_,
                                     ResourceAccess resource_access_, AuthRealmAccess realm_access_,
                                     std::string sub_, std::string token_,
                                     std::vector<std::string> groups_, std::string jti_)
    : aud(std::move(aud_)),
      jti(std::move(jti_)),
      preferred_username(std::move(preferred_username_)),
      realm_access(std::move(realm_access_)),
      resource_access(std::move(resource_access_)),
      groups(std::move(groups_)) {
  exp = exp_;
  iat = iat_;
  iss = std::move(iss_);
  sub = std::move(sub_);
  token = std::move(token_);
  compute_flags();
}

void AuthTokenKeycloak::compute_flags() {
  username = preferred_username;
  is_service = has_service_account_role();
  is_api_client = has_api_client_role();
  is_agent = has_agent_role();
  is_user = has_user_role();
  is_admin = has_admin_role() || is_service;
  is_user_or_admin = has_user_or_admin_role();
  is_human = is_user_or_admin;
}

bool AuthTokenKeycloak::has_resource_role(std::string_view resource, std::string_view role) const {
  const auto client = resource_access.find(std::string(resource));
  if (client == resource_access.end()) return false;
  const auto roles = client->second.find(std::string(ROLES));
  if (roles == client->second.end()) return false;
  return std::find(roles->second.begin(), roles->second.end(), role) != roles->second.end();
}

bool AuthTokenKeycloak::has_realm_role(std::string_view role) const {
  return std::find(realm_access.roles.begin(), realm_access.roles.end(), role) !=
         realm_access.roles.end();
}

std::vector<std::string> AuthTokenKeycloak::principals() const {
  std::vector<std::string> out = groups;
  out.push_back(sub);
  return out;
}

bool AuthTokenKeycloak::has_principal_id(std::string_view id) const {
  const auto all = principals();
  return std::find(all.begin(), all.end(), id) != all.end();
}

double AuthTokenKeycloak::expiry_sec() const {
  const auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(exp) - now.count();
}

nlohmann::ordered_json AuthTokenKeycloak::to_dict() const {
  return {{"access_token", token},
          {"expires_in", static_cast<std::int64_t>(std::trunc(expiry_sec()))},
          {"token_type", "bearer"}};
}

bool AuthTokenKeycloak::has_admin_role() const {
  return has_resource_role(Resource::WEB_CLIENT, ClientRole::WEB_ADMIN);
}

bool AuthTokenKeycloak::has_user_role() const {
  return has_resource_role(Resource::WEB_CLIENT, ClientRole::WEB_USER);
}

bool AuthTokenKeycloak::can_bypass_acl() const {
  return has_resource_role(Resource::ACL, ClientRole::BYPASS_ACL);
}

AnyAuthToken get_auth_token(const nlohmann::json& claims) {
  if (AuthConfig::process_wide().keycloak_enabled()) return load<AuthTokenKeycloak>(claims);
  return load<AuthToken>(claims);
}

}  // namespace iam::auth
