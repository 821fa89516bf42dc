#include "asset_manager/client/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "iam/auth/authenticator.h"

namespace asset_manager {
namespace {

const AssetManagerConfig& plain() {
  static const AssetManagerConfig config({.address = "vam:8080"});
  return config;
}

TEST(AssetManagerConfig, DefaultsAndBaseUrl) {
  const auto& s = plain().settings();
  EXPECT_EQ(s.scheme, "http");
  EXPECT_EQ(s.max_connections, 6);
  EXPECT_EQ(s.upload_timeout.count(), 300);
  EXPECT_EQ(s.download_timeout.count(), 300);
  EXPECT_EQ(s.rest_timeout.count(), 30);
  EXPECT_EQ(s.max_retries, 5);
  EXPECT_TRUE(s.verify_ssl_cert);
  EXPECT_EQ(plain().base_url(), "http://vam:8080");
  EXPECT_EQ(AssetManagerConfig({.address = "h", .scheme = "https"}).base_url(), "https://h");
}

TEST(AssetManagerConfig, JoinsTrimsAndEncodesPathSegments) {
  const struct {
    Segments segments;
    const char* path;
  } cases[] = {
      {{}, ""},
      {{"a", "b"}, "a/b"},
      {{"/a/", "//b//"}, "a/b"},
      {{"a/b", "c"}, "a/b/c"},  // an inner slash makes two path elements
      {{"a//b"}, "a//b"},
      {{"a", ""}, "a/"},
      {{"", "a"}, "/a"},
      {{"My Suite"}, "My%20Suite"},
      {{"50%"}, "50%25"},
      {{"\xC3\xA4~_.-"}, "%C3%A4~_.-"},
      {{"a?b#c&d=e+f"}, "a%3Fb%23c%26d%3De%2Bf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetManagerConfig::_join_path_segments(c.segments), c.path)
        << testing::PrintToString(c.segments);
  }
}

TEST(AssetManagerConfig, BuildsEveryEndpointUrl) {
  const AssetManagerConfig tls({.address = "host:8080", .scheme = "https"});
  const std::string api = "http://vam:8080/asset_manager/api/v1";
  const auto& c = plain();
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {c.api_url(), api},
      {c.api_url({"ping"}), api + "/ping"},
      {c.api_repositories_url(), api + "/repositories"},
      {c.api_repositories_url({"r1/available_suites/s1/scripts"}),
       api + "/repositories/r1/available_suites/s1/scripts"},
      {c.api_asset_url("My Suite"), api + "/assets/My%20Suite"},
      {c.api_asset_url("/A/"), api + "/assets/A"},
      {c.api_asset_url("team/A", {"lock"}), api + "/assets/team/A/lock"},
      {c.api_asset_url(""), api + "/assets/"},
      {c.api_version_url("A", "v1"), api + "/assets/A/versions/v1"},
      {c.api_version_dependant_url("A", "v1"), api + "/assets/A/versions/v1/dependants"},
      {c.api_version_dependency_url("A", "v1", {"B", "v2"}),
       api + "/assets/A/versions/v1/dependencies/B/v2"},
      {c.download_url("/a1/versions/7/", {"files", "x y"}),
       "http://vam:8080/assets/a1/versions/7/files/x%20y"},
      {tls.api_version_url("A", "B2", {"index"}),
       "https://host:8080/asset_manager/api/v1/assets/A/versions/B2/index"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.url, k.expected);
}

TEST(AssetManagerConfig, StaticTokenFirstElseTheAuthenticatorOnEveryRead) {
  // A legacy-mode authenticator hands out its injected token without any request.
  const auto authenticator =
      std::make_shared<iam::auth::Authenticator>(iam::auth::AuthenticatorOptions{
          .config = iam::auth::AuthConfig({{"KEYCLOAK_ENABLED", false}},
                                          iam::auth::AuthConfig::from_environment({}), {}),
          .auth_token = "fresh"});
  const struct {
    const char* name;
    std::optional<std::string> static_token;
    bool with_authenticator;
    std::optional<std::string> expected;
  } cases[] = {
      {"static wins", "static", true, "static"},
      {"empty static asks", "", true, "fresh"},
      {"no static asks", std::nullopt, true, "fresh"},
      {"static alone", "static", false, "static"},
      {"nothing at all", std::nullopt, false, std::nullopt},
      {"empty static alone", "", false, ""},
  };
  for (const auto& c : cases) {
    const AssetManagerConfig config(
        {.address = "h",
         .auth_token = c.static_token,
         .authenticator = c.with_authenticator ? authenticator : nullptr});
    EXPECT_EQ(config.auth_token(), c.expected) << c.name;
  }
  AssetManagerConfig config({.address = "h", .authenticator = authenticator});
  config.set_auth_token("later");
  EXPECT_EQ(config.auth_token(), "later");
}

TEST(AssetManagerConfig, StaticTokenNeverAsksTheAuthenticator) {
  // Keycloak mode with a token endpoint nobody listens on: asking would fail.
  const auto unreachable =
      std::make_shared<iam::auth::Authenticator>(iam::auth::AuthenticatorOptions{
          .config = iam::auth::AuthConfig(
              {{"KEYCLOAK_ENABLED", true},
               {"KEYCLOAK_TOKEN_URL", "http://127.0.0.1:9/realms/r/protocol/openid-connect/token"},
               {"KEYCLOAK_CLIENT_ID", "c"},
               {"KEYCLOAK_CLIENT_SECRET", "s"}},
              iam::auth::AuthConfig::from_environment({}), {}),
          .http_timeout = 0.5,
          .sleeper = [](utils::http::Seconds) {}});
  const AssetManagerConfig with_static(
      {.address = "h", .auth_token = "static", .authenticator = unreachable});
  EXPECT_EQ(with_static.auth_token(), "static");
  const AssetManagerConfig empty_static(
      {.address = "h", .auth_token = "", .authenticator = unreachable});
  EXPECT_ANY_THROW(empty_static.auth_token());
}

}  // namespace
}  // namespace asset_manager
