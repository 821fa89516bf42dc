// The role catalogue: the role names and client ids that appear in tokens, as seven enumerations
// with text values. Built once on first use (the web client id is a setting); read-only after
// that, so safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace iam::auth {

// Member lists: X(name, value). The enumerators below and the catalogue tables are both made
// from these lists, so their order and names cannot drift apart. Resource/BearerOnlyClient
// WEB_CLIENT takes the configured web client id, given as `web_client_id`.
#define NUV_USER_ROLES(X) X(Admin, "Admin") X(User, "User") X(Service, "Service")

#define NUV_KEYCLOAK_ROLES(X) \
  X(Admin, "client_role:nuv:web:admin") X(User, "client_role:nuv:web:user")

#define NUV_RESOURCES(X)                                               \
  X(ASSET, "client:nuv:service:asset")                                 \
  X(ACL, "client:nuv:service:acl")                                     \
  X(CLIENTS, "client:nuv:service:api_clients")                         \
  X(MODEL, "client:nuv:service:model")                                 \
  X(NOTIFICATIONS, "client:nuv:service:notifications")                 \
  X(EXECUTION_ENVIRONMENT, "client:nuv:service:execution_environment") \
  X(INTEGRATION_CLIENT, "client:nuv:agent:integration")                \
  X(IAM, "client:nuv:service:iam")                                     \
  X(OPERATIONS, "client:nuv:service:operations")                       \
  X(RESULTS, "client:nuv:service:results")                             \
  X(SCREENSHOT, "client:nuv:service:screenshot")                       \
  X(SCHEDULER, "client:nuv:service:scheduler")                         \
  X(TEST_CONFIG, "client:nuv:service:test_config")                     \
  X(SUT, "client:nuv:service:sut")                                     \
  X(WEB_CLIENT, web_client_id)

#define NUV_SERVICE_CLIENTS(X)                          \
  X(AGENT_REGISTRAR, "client:nuv:s2s:agent_registrar")  \
  X(AI_API, "client:nuv:s2s:ai_api")                    \
  X(AI_SERVER, "client:nuv:s2s:ai_server")              \
  X(EXEC_SERVICE, "client:nuv:s2s:execution")           \
  X(IAM_CLIENT, "client:nuv:s2s:iam")                   \
  X(INTEGRATION_CLIENT, "client:nuv:agent:integration") \
  X(MODELER_SERVICE, "client:nuv:s2s:modeler")          \
  X(NOTIFICATIONS, "client:nuv:s2s:notifications")      \
  X(SUT, "client:nuv:s2s:sut")                          \
  X(TEST_CONFIG_SERVICE, "client:nuv:s2s:test_config")

#define NUV_REALM_ROLES(X)                             \
  X(SERVICE_ACCOUNT, "realm_role:nuv:service_account") \
  X(NUV_AGENT, "realm_role:nuv:nuv_agent")             \
  X(API_CLIENT, "realm_role:nuv:api_client")           \
  X(SHARED_ADMIN, "realm_role:shared:user_admin")

#define NUV_CLIENT_ROLES(X)                                                                 \
  X(INTEGRATION_CLIENT, "client_role:nuv:integration")                                      \
  X(ACL_MANAGE, "client_role:nuv:acl:manage")                                               \
  X(ACL_VIEW, "client_role:nuv:acl:view")                                                   \
  X(BYPASS_ACL, "client_role:nuv:acl:override")                                             \
  X(CLIENTS_MANAGE, "client_role:nuv:api_clients:manage")                                   \
  X(CLIENTS_VIEW, "client_role:nuv:api_clients:view")                                       \
  X(ASSET_VIEW, "client_role:nuv:asset:view")                                               \
  X(ASSET_MANAGE, "client_role:nuv:asset:manage")                                           \
  X(CONFIG_VIEW, "client_role:nuv:configuration:view")                                      \
  X(COVERAGE_CONFIG_VIEW, "client_role:nuv:coverage_config:view")                           \
  X(COVERAGE_CONFIG_MANAGE, "client_role:nuv:coverage_config:manage")                       \
  X(COVERAGE_REPORT_VIEW, "client_role:nuv:coverage_report:view")                           \
  X(ENGINE, "client_role:nuv:engine")                                                       \
  X(ERROR_LOG_VIEW, "client_role:nuv:error_log:view")                                       \
  X(ERROR_LOG_MANAGE, "client_role:nuv:error_log:manage")                                   \
  X(LOCK_MANAGE, "client_role:nuv:lock:manage")                                             \
  X(EXECUTION_ENV_VIEW, "client_role:nuv:execution_environment:view")                       \
  X(EXECUTION_ENV_MANAGE, "client_role:nuv:execution_environment:manage")                   \
  X(EXECUTION_ENV_GENERATE_SECRET, "client_role:nuv:execution_environment:generate_secret") \
  X(EXECUTION_STATUS_MANAGE, "client_role:nuv:execution_status:manage")                     \
  X(EXECUTION_STATUS_VIEW, "client_role:nuv:execution_status:view")                         \
  X(CREDENTIALS_MANAGE, "client_role:nuv:credentials:manage")                               \
  X(CREDENTIALS_VALIDATE, "client_role:nuv:credentials:validate")                           \
  X(DEFECT_REPORT_VIEW, "client_role:nuv:defect_report:view")                               \
  X(GROUP_MANAGE, "client_role:nuv:group:manage")                                           \
  X(GROUP_VIEW, "client_role:nuv:group:view")                                               \
  X(JOURNEY_VIEW, "client_role:nuv:journey:view")                                           \
  X(JOURNEY_MANAGE, "client_role:nuv:journey:manage")                                       \
  X(LICENSE_VIEW, "client_role:nuv:license:view")                                           \
  X(LICENSE_MANAGE, "client_role:nuv:license:manage")                                       \
  X(MODEL_MANAGE, "client_role:nuv:model:manage")                                           \
  X(MODEL_VIEW, "client_role:nuv:model:view")                                               \
  X(NOTIFICATIONS_MANAGE, "client_role:nuv:notifications:manage")                           \
  X(NOTIFICATIONS_VIEW, "client_role:nuv:notifications:view")                               \
  X(RUN_REPORT_VIEW, "client_role:nuv:run_report:view")                                     \
  X(RUN_REPORT_MANAGE, "client_role:nuv:run_report:manage")                                 \
  X(RELEASE_INSIGHTS_VIEW, "client_role:nuv:release_insights:view")                         \
  X(GIT_REPOSITORY_CLONE, "client_role:nuv:repository:clone")                               \
  X(GIT_REPOSITORY_CONNECTION_MANAGE, "client_role:nuv:repository:connection_manage")       \
  X(GIT_REPOSITORY_GET_PASSWORD, "client_role:nuv:repository:get_password")                 \
  X(GIT_REPOSITORY_MANAGE, "client_role:nuv:repository:manage")                             \
  X(GIT_REPOSITORY_VIEW, "client_role:nuv:repository:view")                                 \
  X(SUITE_VIEW, "client_role:nuv:suite:view")                                               \
  X(SUITE_MANAGE, "client_role:nuv:suite:manage")                                           \
  X(SCREENSHOT_VIEW, "client_role:nuv:screenshot:view")                                     \
  X(SCREENSHOT_MANAGE, "client_role:nuv:screenshot:manage")                                 \
  X(SMTP_MANAGE, "client_role:nuv:smtp:manage")                                             \
  X(SMTP_VIEW, "client_role:nuv:smtp:view")                                                 \
  X(SYSTEM_STATUS_VIEW, "client_role:nuv:system_status:view")                               \
  X(SUT_VIEW, "client_role:nuv:sut:view")                                                   \
  X(SUT_MANAGE, "client_role:nuv:sut:manage")                                               \
  X(SUT_VIEW_PASSWORD, "client_role:nuv:sut:view_password")                                 \
  X(TASK_CONTROL, "client_role:nuv:task:control")                                           \
  X(TASK_VIEW, "client_role:nuv:task:view")                                                 \
  X(TASK_MANAGE, "client_role:nuv:task:manage")                                             \
  X(TAG_MANAGE, "client_role:nuv:tag:manage")                                               \
  X(TAG_VIEW, "client_role:nuv:tag:view")                                                   \
  X(TEST_CASE_VIEW, "client_role:nuv:test_case:view")                                       \
  X(TEST_CASE_MANAGE, "client_role:nuv:test_case:manage")                                   \
  X(TEST_ENACT, "client_role:nuv:test:enact")                                               \
  X(TEST_CONFIG_MANAGE, "client_role:nuv:test_config:manage")                               \
  X(TEST_CONFIG_VIEW, "client_role:nuv:test_config:view")                                   \
  X(TIMING_VIEW, "client_role:nuv:timing:view")                                             \
  X(USER_VIEW, "client_role:nuv:user:view")                                                 \
  X(USER_MANAGE, "client_role:nuv:user:manage")                                             \
  X(WEB_USER, "client_role:nuv:web:user")                                                   \
  X(WEB_ADMIN, "client_role:nuv:web:admin")

#define NUV_ROLE_ENUMERATOR(name, value) name,
enum class UserRole { NUV_USER_ROLES(NUV_ROLE_ENUMERATOR) };
enum class KeycloakRole { NUV_KEYCLOAK_ROLES(NUV_ROLE_ENUMERATOR) };
enum class Resource { NUV_RESOURCES(NUV_ROLE_ENUMERATOR) };
enum class BearerOnlyClient { NUV_RESOURCES(NUV_ROLE_ENUMERATOR) };
enum class ServiceClient { NUV_SERVICE_CLIENTS(NUV_ROLE_ENUMERATOR) };
enum class RealmRole { NUV_REALM_ROLES(NUV_ROLE_ENUMERATOR) };
enum class ClientRole { NUV_CLIENT_ROLES(NUV_ROLE_ENUMERATOR) };
#undef NUV_ROLE_ENUMERATOR

// Two members of one enumeration with the same value; the message names the value.
class DuplicateRoleValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One enumeration: members in declaration order, each with its name and text value, no two values
// alike (checked at construction).
class Enumeration {
 public:
  struct Member {
    std::string name;
    std::string value;
  };

  Enumeration(std::string name, std::vector<Member> members);

  const std::string& name() const { return name_; }
  const std::vector<Member>& members() const { return members_; }
  // Look-up by member name or by value; none when no member fits.
  std::optional<std::size_t> index_of_name(std::string_view member_name) const;
  std::optional<std::size_t> index_of_value(std::string_view value) const;

 private:
  std::string name_;
  std::vector<Member> members_;
};

struct RoleCatalogue {
  Enumeration user_role;
  Enumeration keycloak_role;
  Enumeration resource;
  Enumeration bearer_only_client;
  Enumeration service_client;
  Enumeration realm_role;
  Enumeration client_role;
};

// The catalogue for a web client id; throws DuplicateRoleValueError when that id equals the value
// of another Resource or BearerOnlyClient member.
RoleCatalogue load_role_catalogue(std::string_view web_client_id);
// The catalogue of this process, with the process-wide KEYCLOAK_WEB_CLIENT_ID.
const RoleCatalogue& role_catalogue();

template <class E>
const Enumeration& enumeration_of();
template <>
const Enumeration& enumeration_of<UserRole>();
template <>
const Enumeration& enumeration_of<KeycloakRole>();
template <>
const Enumeration& enumeration_of<Resource>();
template <>
const Enumeration& enumeration_of<BearerOnlyClient>();
template <>
const Enumeration& enumeration_of<ServiceClient>();
template <>
const Enumeration& enumeration_of<RealmRole>();
template <>
const Enumeration& enumeration_of<ClientRole>();

// A member's text form is its value.
template <class E>
const std::string& value(E member) {
  return enumeration_of<E>().members()[static_cast<std::size_t>(member)].value;
}
template <class E>
const std::string& name(E member) {
  return enumeration_of<E>().members()[static_cast<std::size_t>(member)].name;
}
template <class E>
std::optional<E> from_name(std::string_view member_name) {
  const auto index = enumeration_of<E>().index_of_name(member_name);
  return index ? std::optional<E>(static_cast<E>(*index)) : std::nullopt;
}
template <class E>
std::optional<E> from_value(std::string_view text) {
  const auto index = enumeration_of<E>().index_of_value(text);
  return index ? std::optional<E>(static_cast<E>(*index)) : std::nullopt;
}
// Every member, in declaration order.
template <class E>
std::vector<E> members_of() {
  std::vector<E> out;
  for (std::size_t i = 0; i < enumeration_of<E>().members().size(); ++i) {
    out.push_back(static_cast<E>(i));
  }
  return out;
}

}  // namespace iam::auth
