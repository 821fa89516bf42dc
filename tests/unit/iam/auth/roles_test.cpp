#include "iam/auth/roles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace iam::auth {
namespace {

using ::testing::HasSubstr;

template <class E>
void expect_lookups_round_trip(std::size_t size) {
  const auto all = members_of<E>();
  ASSERT_EQ(all.size(), size);
  for (const E member : all) {
    EXPECT_EQ(from_name<E>(name(member)), member) << name(member);
    EXPECT_EQ(from_value<E>(value(member)), member) << value(member);
  }
  EXPECT_EQ(from_name<E>("NO_SUCH_MEMBER"), std::nullopt);
  EXPECT_EQ(from_value<E>("no-such-value"), std::nullopt);
}

TEST(RoleCatalogue, EveryEnumerationHasItsMembersAndLooksUpBothWays) {
  expect_lookups_round_trip<UserRole>(3);
  expect_lookups_round_trip<KeycloakRole>(2);
  expect_lookups_round_trip<Resource>(15);
  expect_lookups_round_trip<BearerOnlyClient>(15);
  expect_lookups_round_trip<ServiceClient>(10);
  expect_lookups_round_trip<RealmRole>(4);
  expect_lookups_round_trip<ClientRole>(67);
}

TEST(RoleCatalogue, ValuesAndOrder) {
  EXPECT_EQ(value(UserRole::Admin), "Admin");
  EXPECT_EQ(name(UserRole::Service), "Service");
  EXPECT_EQ(value(Resource::WEB_CLIENT), "client:nuv:user_agent:web");
  EXPECT_EQ(value(BearerOnlyClient::WEB_CLIENT), value(Resource::WEB_CLIENT));
  EXPECT_EQ(value(ServiceClient::INTEGRATION_CLIENT), value(Resource::INTEGRATION_CLIENT));
  EXPECT_EQ(value(ClientRole::WEB_ADMIN), value(KeycloakRole::Admin));
  EXPECT_EQ(value(ClientRole::WEB_USER), "client_role:nuv:web:user");
  EXPECT_EQ(value(ClientRole::BYPASS_ACL), "client_role:nuv:acl:override");
  EXPECT_EQ(value(RealmRole::SHARED_ADMIN), "realm_role:shared:user_admin");
  EXPECT_EQ(members_of<ClientRole>().front(), ClientRole::INTEGRATION_CLIENT);
  EXPECT_EQ(members_of<ClientRole>().back(), ClientRole::WEB_ADMIN);
  EXPECT_EQ(name(members_of<Resource>()[7]), "IAM");
}

TEST(RoleCatalogue, WebClientIdEqualToAnotherResourceFailsNamingTheValue) {
  EXPECT_EQ(load_role_catalogue("web:elsewhere").resource.members().back().value, "web:elsewhere");
  try {
    load_role_catalogue("client:nuv:service:sut");
    ADD_FAILURE() << "duplicate accepted";
  } catch (const DuplicateRoleValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("client:nuv:service:sut"));
  }
  EXPECT_THROW(Enumeration("E", {{"A", "x"}, {"B", "x"}}), DuplicateRoleValueError);
}

}  // namespace
}  // namespace iam::auth
