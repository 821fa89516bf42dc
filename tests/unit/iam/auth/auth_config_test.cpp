#include "iam/auth/auth_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace iam::auth {
namespace {

using ::testing::HasSubstr;

constexpr const char* kTokenUrl =
    "https://kc.example.com/auth/realms/nuv/protocol/openid-connect/token";

struct Derived {
  std::optional<std::string> realm;
  std::string base, issuer, oidc, token, cert;
};

Derived derived_of(const AuthConfig& c) {
  return {c.text("KEYCLOAK_REALM"),
          c.text("KEYCLOAK_BASE_URL").value_or("?"),
          c.text("KEYCLOAK_JWT_ISSUER").value_or("?"),
          c.text("KEYCLOAK_OIDC_URL").value_or("?"),
          c.text("KEYCLOAK_TOKEN_URL").value_or("?"),
          c.text("KEYCLOAK_CERT_URL").value_or("?")};
}

void expect_derived(const AuthConfig& c, const Derived& want) {
  const Derived got = derived_of(c);
  EXPECT_EQ(got.realm, want.realm);
  EXPECT_EQ(got.base, want.base);
  EXPECT_EQ(got.issuer, want.issuer);
  EXPECT_EQ(got.oidc, want.oidc);
  EXPECT_EQ(got.token, want.token);
  EXPECT_EQ(got.cert, want.cert);
}

Derived from_base(const std::string& base, const std::string& realm, const std::string& issuer) {
  const std::string oidc = base + "/realms/" + realm + "/protocol/openid-connect";
  return {realm, base, issuer, oidc, oidc + "/token", oidc + "/certs"};
}

TEST(AuthConfigDerivation, ProcessWideValuesFromEnvironment) {
  struct Case {
    const char* what;
    Vars env;
    Derived want;
  };
  const Case cases[] = {
      {"plain token URL",
       {{"KEYCLOAK_TOKEN_URL", kTokenUrl}},
       from_base("https://kc.example.com/auth", "nuv", "https://kc.example.com/auth/realms/nuv")},
      {"base ending in / keeps the double / in the issuer only",
       {{"KEYCLOAK_TOKEN_URL", "https://kc/auth//realms/r1/protocol/openid-connect/token"}},
       from_base("https://kc/auth", "r1", "https://kc/auth//realms/r1")},
      {"scheme in capitals comes out lower case",
       {{"KEYCLOAK_TOKEN_URL", "HTTPS://KC:8443/realms/r/protocol/openid-connect/token"}},
       from_base("https://KC:8443", "r", "HTTPS://KC:8443/realms/r")},
      {"a second /realms/ ends the realm",
       {{"KEYCLOAK_TOKEN_URL", "http://h/realms/a/realms/b/protocol/openid-connect/token"}},
       from_base("http://h", "a", "http://h/realms/a/realms/b")},
      {"issuer from the environment wins",
       {{"KEYCLOAK_TOKEN_URL", kTokenUrl}, {"KEYCLOAK_JWT_ISSUER", "https://issuer.example"}},
       from_base("https://kc.example.com/auth", "nuv", "https://issuer.example")},
      {"token URL wins over base URL and realm variables",
       {{"KEYCLOAK_TOKEN_URL", kTokenUrl},
        {"KEYCLOAK_BASE_URL", "http://other"},
        {"KEYCLOAK_REALM", "other"}},
       from_base("https://kc.example.com/auth", "nuv", "https://kc.example.com/auth/realms/nuv")},
      {"without a token URL: base URL and realm variables",
       {{"KEYCLOAK_BASE_URL", "/http://b.example/x/"}, {"KEYCLOAK_REALM", "R"}},
       from_base("http://b.example/x", "R", "http://b.example/x/realms/R")},
      {"empty token URL and issuer count as absent",
       {{"KEYCLOAK_TOKEN_URL", ""},
        {"KEYCLOAK_JWT_ISSUER", ""},
        {"KEYCLOAK_REALM", "R"},
        {"KEYCLOAK_BASE_URL", "http://b"}},
       from_base("http://b", "R", "http://b/realms/R")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_derived(AuthConfig::from_environment(c.env), c.want);
  }
}

TEST(AuthConfigDerivation, NothingConfiguredUsesTheBuiltInBaseUrlAndNoRealm) {
  const auto c = AuthConfig::from_environment({});
  EXPECT_EQ(c.text("KEYCLOAK_REALM"), std::nullopt);
  const auto base = c.text("KEYCLOAK_BASE_URL").value();
  EXPECT_TRUE(base.starts_with("http://")) << base;
  EXPECT_TRUE(base.ends_with("/auth")) << base;
  EXPECT_EQ(c.text("KEYCLOAK_CERT_URL"), base + "/realms//protocol/openid-connect/certs");
}

TEST(AuthConfigDerivation, TokenUrlWithoutRealmFailsNamingTheUrl) {
  for (const std::string url :
       {"https://kc/protocol/openid-connect/token", "https://kc/protocol/x/realms/r/token"}) {
    try {
      AuthConfig::from_environment({{"KEYCLOAK_TOKEN_URL", url}});
      ADD_FAILURE() << url;
    } catch (const AuthConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr(url));
    }
    EXPECT_THROW(AuthConfig({{"KEYCLOAK_TOKEN_URL", url}}, AuthConfig::from_environment({}), {}),
                 AuthConfigError);
  }
}

TEST(AuthConfigSettings, KeycloakEnabledOnlyForTheTextOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true}, {"true", false}, {"yes", false},
      {"on", false},        {"", false}, {"0", false},    {" 1", false}};
  for (const auto& [text, want] : cases) {
    Vars env;
    if (text) env["KEYCLOAK_ENABLED"] = *text;
    EXPECT_EQ(AuthConfig::from_environment(env).keycloak_enabled(), want) << text.value_or("unset");
  }
}

TEST(AuthConfigSettings, TokenExpiryIsADecimalWholeNumber) {
  EXPECT_EQ(AuthConfig::from_environment({}).jwt_token_expiry_seconds(), 31536000);
  EXPECT_EQ(AuthConfig::from_environment({{"JWT_TOKEN_EXPIRY_SECONDS", " 600 "}})
                .jwt_token_expiry_seconds(),
            600);
  for (const std::string bad : {"", "abc", "1.5", "10s", "0x10", "99999999999999999999"}) {
    try {
      AuthConfig::from_environment({{"JWT_TOKEN_EXPIRY_SECONDS", bad}});
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const AuthConfigError& e) {
      EXPECT_THAT(e.what(), HasSubstr("JWT_TOKEN_EXPIRY_SECONDS"));
    }
  }
}

TEST(AuthConfigSettings, DefaultsHoldNoSecretsAndEnvironmentValuesAreKept) {
  const auto defaults = AuthConfig::from_environment({});
  for (const char* secret : {"JWT_SECRET", "KEYCLOAK_PRIVATE_KEY", "KEYCLOAK_PUBLIC_KEY",
                             "KEYCLOAK_CLIENT_SECRET", "KEYCLOAK_CLIENT_REGISTRAR_CLIENT_SECRET",
                             "KEYCLOAK_CLIENT_ID", "ACL_ENDPOINT", "KEYCLOAK_REDIRECT_URL"}) {
    EXPECT_TRUE(defaults.get(secret).is_null()) << secret;
  }
  EXPECT_EQ(defaults.text("KEYCLOAK_WEB_CLIENT_ID"), "client:nuv:user_agent:web");
  EXPECT_EQ(defaults.text("KEYCLOAK_CLIENT_REGISTRAR_CLIENT_ID"), "client:nuv:s2s:agent_registrar");
  EXPECT_EQ(defaults.text("KEYCLOAK_AUDIENCE"), "account");
  EXPECT_FALSE(defaults.text("JWT_ISSUER").value_or("").empty());

  const auto set = AuthConfig::from_environment(
      {{"JWT_SECRET", "s"}, {"JWT_ISSUER", ""}, {"KEYCLOAK_AUDIENCE", "aud"}});
  EXPECT_EQ(set.text("JWT_SECRET"), "s");
  EXPECT_EQ(set.text("JWT_ISSUER"), "");  // present but empty stays empty
  EXPECT_EQ(set.text("KEYCLOAK_AUDIENCE"), "aud");
}

TEST(AuthConfigInstance, KeywordsOverrideAndDeriveOverEnvironment) {
  const auto defaults = AuthConfig::from_environment({{"KEYCLOAK_TOKEN_URL", kTokenUrl}});
  struct Case {
    const char* what;
    Keywords keywords;
    Vars env;
    Derived want;
  };
  const Case cases[] = {
      {"base URL and realm keywords",
       {{"KEYCLOAK_BASE_URL", "http://B"}, {"KEYCLOAK_REALM", "R"}},
       {},
       from_base("http://B", "R", "http://B/realms/R")},
      {"token URL keyword beats a realm keyword and the environment's realm",
       {{"KEYCLOAK_REALM", "ignored"},
        {"KEYCLOAK_TOKEN_URL", "http://t/realms/T/protocol/openid-connect/token"}},
       {{"KEYCLOAK_REALM", "env"}},
       from_base("http://t", "T", "http://t/realms/T")},
      {"environment issuer beats the token URL",
       {{"KEYCLOAK_TOKEN_URL", "http://t/realms/T/protocol/openid-connect/token"}},
       {{"KEYCLOAK_JWT_ISSUER", "env-issuer"}},
       from_base("http://t", "T", "env-issuer")},
      {"issuer keyword beats the environment",
       {{"KEYCLOAK_TOKEN_URL", "http://t/realms/T/protocol/openid-connect/token"},
        {"KEYCLOAK_JWT_ISSUER", "kw-issuer"}},
       {{"KEYCLOAK_JWT_ISSUER", "env-issuer"}},
       from_base("http://t", "T", "kw-issuer")},
      {"a none issuer keyword hides the environment's",
       {{"KEYCLOAK_TOKEN_URL", "http://t/realms/T/protocol/openid-connect/token"},
        {"KEYCLOAK_JWT_ISSUER", nullptr}},
       {{"KEYCLOAK_JWT_ISSUER", "env-issuer"}},
       from_base("http://t", "T", "http://t/realms/T")},
      {"base URL keyword with realm from the environment",
       {{"KEYCLOAK_BASE_URL", "http://B/"}},
       {{"KEYCLOAK_REALM", "envR"}},
       from_base("http://B", "envR", "http://B/realms/envR")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_derived(AuthConfig(c.keywords, defaults, c.env), c.want);
  }
}

TEST(AuthConfigInstance, WithoutTokenOrBaseUrlNothingIsDerived) {
  const auto defaults = AuthConfig::from_environment({{"KEYCLOAK_TOKEN_URL", kTokenUrl}});
  const AuthConfig c({{"KEYCLOAK_TOKEN_URL", ""},
                      {"KEYCLOAK_ENABLED", false},
                      {"KEYCLOAK_CLIENT_ID", ""},
                      {"SOMETHING_ELSE", 7}},
                     defaults, {{"KEYCLOAK_REALM", "env"}});
  EXPECT_EQ(c.text("KEYCLOAK_TOKEN_URL"), "");
  EXPECT_EQ(c.text("KEYCLOAK_REALM"), "nuv");
  EXPECT_EQ(c.text("KEYCLOAK_CERT_URL"), derived_of(defaults).cert);
  EXPECT_FALSE(c.keycloak_enabled());
  EXPECT_EQ(c.text("SOMETHING_ELSE"), "7");
  EXPECT_EQ(c.text("KEYCLOAK_CLIENT_ID"), "");
  EXPECT_EQ(c.non_empty_text("KEYCLOAK_CLIENT_ID"), std::nullopt);

  const AuthConfig none({{"KEYCLOAK_TOKEN_URL", nullptr}}, defaults, {});
  EXPECT_TRUE(none.get("KEYCLOAK_TOKEN_URL").is_null());
}

}  // namespace
}  // namespace iam::auth
