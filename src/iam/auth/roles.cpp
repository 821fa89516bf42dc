#include "iam/auth/roles.h"

#include <set>
#include <utility>

#include "iam/auth/auth_config.h"

namespace iam::auth {

Enumeration::Enumeration(std::string name, std::vector<Member> members)
    : name_(std::move(name)), members_(std::move(members)) {
  std::set<std::string_view> seen;
  for (const auto& member : members_) {
    if (!seen.insert(member.value).second) {
      throw DuplicateRoleValueError("duplicate values found in " + name_ + ": " + member.name +
                                    " -> " + member.value);
    }
  }
}

std::optional<std::size_t> Enumeration::index_of_name(std::string_view member_name) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == member_name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Enumeration::index_of_value(std::string_view text) const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].value == text) return i;
  }
  return std::nullopt;
}

RoleCatalogue load_role_catalogue(std::string_view web_client_id_view) {
  const std::string web_client_id(web_client_id_view);
#define NUV_ROLE_MEMBER(name, value) Enumeration::Member{#name, value},
  return RoleCatalogue{
      Enumeration("UserRole", {NUV_USER_ROLES(NUV_ROLE_MEMBER)}),
      Enumeration("KeycloakRole", {NUV_KEYCLOAK_ROLES(NUV_ROLE_MEMBER)}),
      Enumeration("Resource", {NUV_RESOURCES(NUV_ROLE_MEMBER)}),
      Enumeration("BearerOnlyClient", {NUV_RESOURCES(NUV_ROLE_MEMBER)}),
      Enumeration("ServiceClient", {NUV_SERVICE_CLIENTS(NUV_ROLE_MEMBER)}),
      Enumeration("RealmRole", {NUV_REALM_ROLES(NUV_ROLE_MEMBER)}),
      Enumeration("ClientRole", {NUV_CLIENT_ROLES(NUV_ROLE_MEMBER)}),
  };
#undef NUV_ROLE_MEMBER
}

const RoleCatalogue& role_catalogue() {
  static const RoleCatalogue catalogue =
      load_role_catalogue(AuthConfig::process_wide().text("KEYCLOAK_WEB_CLIENT_ID").value_or(""));
  return catalogue;
}

template <>
const Enumeration& enumeration_of<UserRole>() {
  return role_catalogue().user_role;
}
template <>
const Enumeration& enumeration_of<KeycloakRole>() {
  return role_catalogue().keycloak_role;
}
template <>
const Enumeration& enumeration_of<Resource>() {
  return role_catalogue().resource;
}
template <>
const Enumeration& enumeration_of<BearerOnlyClient>() {
  return role_catalogue().bearer_only_client;
}
template <>
const Enumeration& enumeration_of<ServiceClient>() {
  return role_catalogue().service_client;
}
template <>
const Enumeration& enumeration_of<RealmRole>() {
  return role_catalogue().realm_role;
}
template <>
const Enumeration& enumeration_of<ClientRole>() {
  return role_catalogue().client_role;
}

}  // namespace iam::auth
