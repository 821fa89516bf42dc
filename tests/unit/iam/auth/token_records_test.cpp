#include "iam/auth/token_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace iam::auth {
namespace {

using utils::record::load;
using utils::record::ValidationError;

nlohmann::json legacy_claims(nlohmann::json user) {
  return {{"exp", 2000}, {"iat", 1000},    {"iss", "i"}, {"user", std::move(user)},
          {"rand", 5},   {"groups", {"g"}}};
}

TEST(AuthToken, AdministratorRuleOfLegacyTokens) {
  struct Case {
    nlohmann::json user;
    bool is_admin, is_service, is_user_or_admin;
  };
  const Case cases[] = {
      {{{"username", "u"}, {"role", "Admin"}}, true, false, true},
      {{{"username", "u"}, {"role", "User"}, {"is_service", true}}, true, true, true},
      {{{"username", "u"}, {"role", "User"}}, false, false, true},
      {{{"username", "u"}, {"role", "Service"}}, false, false, false},
      {{{"username", "u"}, {"role", "admin"}}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.dump());
    const auto token = load<AuthToken>(legacy_claims(c.user));
    EXPECT_EQ(token.is_admin, c.is_admin);
    EXPECT_EQ(token.is_service, c.is_service);
    EXPECT_EQ(token.is_user_or_admin, c.is_user_or_admin);
    EXPECT_EQ(token.username, "u");
    EXPECT_EQ(token.issue_time(), 1000);
    EXPECT_EQ(token.sub, "");
    EXPECT_EQ(token.str(), "");
  }
  const AuthToken built(2000, 1000, "i", AuthUser("u", "Admin"));
  EXPECT_EQ(built, load<AuthToken>(legacy_claims({{"username", "u"}, {"role", "Admin"}})));
}

TEST(AuthToken, DumpWritesSchemaKeysOnly) {
  const auto token = load<AuthToken>(legacy_claims({{"username", "u"}, {"role", "User"}}));
  EXPECT_EQ(utils::record::dumps(token),
            R"({"exp": 2000, "iat": 1000, "iss": "i", "sub": "", "token": "", )"
            R"("user": {"is_service": false, "role": "User", "username": "u"}})");
}

TEST(TokenRecords, BadClaimsFailWithValidationMessagesPerKey) {
  try {
    load<AuthToken>({{"exp", "soon"}, {"iss", "i"}, {"user", {{"role", 3}}}});
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    const auto& m = e.messages();
    EXPECT_TRUE(m.contains("exp"));
    EXPECT_TRUE(m.contains("iat"));
    EXPECT_TRUE(m["user"].contains("username"));
    EXPECT_TRUE(m["user"].contains("role"));
  }
  // A legacy map lacks the Keycloak keys, a Keycloak map the "user".
  EXPECT_THROW(load<AuthTokenKeycloak>(legacy_claims({{"username", "u"}, {"role", "User"}})),
               ValidationError);
  EXPECT_THROW(load<AuthToken>({{"exp", 1}, {"iat", 1}, {"iss", "i"}}), ValidationError);
  EXPECT_THROW(load<AuthTokenKeycloak>({{"exp", 1},
                                        {"iat", 1},
                                        {"iss", "i"},
                                        {"aud", "a"},
                                        {"preferred_username", "p"},
                                        {"resource_access", {{"c", {{"roles", "not a list"}}}}}}),
               ValidationError);
}

nlohmann::json keycloak_claims() {
  return {{"exp", 2000},
          {"iat", 1000},
          {"iss", "i"},
          {"sub", "S"},
          {"aud", {"account"}},
          {"azp", "x"},
          {"preferred_username", "p"},
          {"groups", {"G1", "G2"}},
          {"resource_access", nlohmann::json::object()}};
}

TEST(AuthTokenKeycloak, RoleFlagsFromRoleMaps) {
  auto admin = keycloak_claims();
  admin["resource_access"] = {
      {"client:nuv:user_agent:web", {{"roles", {"client_role:nuv:web:admin"}}}}};
  auto service = keycloak_claims();
  service["realm_access"] = {{"roles", {"realm_role:nuv:service_account", "offline_access"}}};
  auto agent = keycloak_claims();
  agent["realm_access"] = {{"roles", {"realm_role:nuv:nuv_agent", "realm_role:nuv:api_client"}}};
  auto user = keycloak_claims();
  user["resource_access"] = {
      {"client:nuv:user_agent:web", {{"roles", {"client_role:nuv:web:user"}}}},
      {"client:nuv:service:acl", {{"roles", {"client_role:nuv:acl:override"}}}}};
  struct Case {
    const char* what;
    nlohmann::json claims;
    bool is_admin, is_user, is_user_or_admin, is_service, is_agent, is_api_client;
  };
  const Case cases[] = {
      {"web admin", admin, true, false, true, false, false, false},
      {"service account", service, true, false, false, true, false, false},
      {"agent and API client", agent, false, false, false, false, true, true},
      {"web user", user, false, true, true, false, false, false},
      {"no roles at all", keycloak_claims(), false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = load<AuthTokenKeycloak>(c.claims);
    EXPECT_EQ(t.is_admin, c.is_admin);
    EXPECT_EQ(t.is_user, c.is_user);
    EXPECT_EQ(t.is_user_or_admin, c.is_user_or_admin);
    EXPECT_EQ(t.is_human, c.is_user_or_admin);
    EXPECT_EQ(t.is_service, c.is_service);
    EXPECT_EQ(t.is_agent, c.is_agent);
    EXPECT_EQ(t.is_api_client, c.is_api_client);
    EXPECT_EQ(t.username, "p");
  }
  const auto u = load<AuthTokenKeycloak>(user);
  EXPECT_TRUE(u.can_bypass_acl());
  EXPECT_TRUE(u.has_resource_role("client:nuv:service:acl", ClientRole::BYPASS_ACL));
  EXPECT_FALSE(u.has_resource_role(Resource::ASSET, ClientRole::ASSET_VIEW));
  EXPECT_FALSE(u.has_resource_role("unknown-client", "role"));
  EXPECT_FALSE(u.has_realm_role(RealmRole::SHARED_ADMIN));
}

TEST(AuthTokenKeycloak, PrincipalsExpiryAndDict) {
  auto claims = keycloak_claims();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  claims["exp"] = now - 10;
  claims["token"] = "tok";
  const auto t = load<AuthTokenKeycloak>(claims);
  EXPECT_THAT(t.principals(), ::testing::ElementsAre("G1", "G2", "S"));
  EXPECT_TRUE(t.has_principal_id("G2"));
  EXPECT_FALSE(t.has_principal_id("G3"));
  EXPECT_NEAR(t.expiry_sec(), -10.5, 1.0);
  const auto dict = t.to_dict();
  EXPECT_EQ(dict["access_token"], "tok");
  EXPECT_EQ(dict["token_type"], "bearer");
  EXPECT_GE(dict["expires_in"].get<int>(), -11);
  EXPECT_LE(dict["expires_in"].get<int>(), -9);
  EXPECT_TRUE(t.realm_access.roles.empty());
  EXPECT_EQ(t.jwt_id(), "");
}

TEST(AuthTokenKeycloak, EqualityAndHashFollowRegisteredFields) {
  const auto a = load<AuthTokenKeycloak>(keycloak_claims());
  const auto b = load<AuthTokenKeycloak>(keycloak_claims());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<AuthTokenKeycloak>{}(a), std::hash<AuthTokenKeycloak>{}(b));
  auto reordered = keycloak_claims();
  reordered["groups"] = {"G2", "G1"};
  EXPECT_NE(a, load<AuthTokenKeycloak>(reordered));
  auto other_role = keycloak_claims();
  other_role["resource_access"] = {{"c", {{"roles", {"r"}}}}};
  EXPECT_NE(a, load<AuthTokenKeycloak>(other_role));

  const AuthTokenKeycloak built({"account"}, 2000, 1000, "i", "p", {}, AuthRealmAccess(), "S", "",
                                {"G1", "G2"});
  EXPECT_EQ(built, a);
  const auto dumped = utils::record::dump(a);
  EXPECT_FALSE(dumped.contains("azp"));
  EXPECT_EQ(dumped["realm_access"], nlohmann::json({{"roles", nlohmann::json::array()}}));
  EXPECT_EQ(load<AuthTokenKeycloak>(dumped), a);
}

}  // namespace
}  // namespace iam::auth
