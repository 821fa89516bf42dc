#include "iam/auth/authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "iam/auth/log_capture.h"
#include "iam/auth/rsa_test_keys.h"
#include "iam/auth/sim_server.h"

namespace iam::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::SimServer;

const std::string kSecret = "legacy-secret";
const std::string kIssuer = "legacy-issuer";
constexpr double kT = 1'800'000'000;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(kT);
  Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void set(double t) const { now->store(t); }
};

AuthConfig legacy_config(Keywords more = {}) {
  Keywords k = {{"KEYCLOAK_ENABLED", false}, {"JWT_SECRET", kSecret}, {"JWT_ISSUER", kIssuer}};
  k.insert(k.end(), more.begin(), more.end());
  return AuthConfig(k, AuthConfig::from_environment({}), {});
}

AuthConfig keycloak_config(const SimServer& sim, Keywords more = {}) {
  Keywords k = {{"KEYCLOAK_ENABLED", true},
                {"KEYCLOAK_TOKEN_URL", sim.token_url()},
                {"KEYCLOAK_CLIENT_ID", testing::kSimClientId},
                {"KEYCLOAK_CLIENT_SECRET", testing::kSimClientSecret}};
  k.insert(k.end(), more.begin(), more.end());
  return AuthConfig(k, AuthConfig::from_environment({}), {});
}

Vars service_token_env(const std::string& token) { return {{"SERVICE_TOKEN", token}}; }

std::string legacy_token(double exp_offset, const std::string& secret = kSecret,
                         bool is_admin = true) {
  nlohmann::ordered_json claims = {
      {"exp", static_cast<std::int64_t>(system_clock_seconds() + exp_offset)},
      {"iat", static_cast<std::int64_t>(system_clock_seconds())},
      {"iss", kIssuer},
      {"user",
       {{"username", "svc"}, {"role", is_admin ? "Admin" : "User"}, {"is_service", false}}}};
  return jwt_encode(claims, JwtAlgorithm::HS256, secret);
}

TEST(DefaultHttpTimeout, PositiveNumberOfHttpTimeoutElseTwentySeconds) {
  const struct {
    std::optional<std::string> text;
    double seconds;
  } cases[] = {{std::nullopt, 20}, {"5", 5},  {"2.5", 2.5}, {"", 20},   {"abc", 20},
               {"5s", 20},         {"0", 20}, {"-3", 20},   {"inf", 20}};
  for (const auto& c : cases) {
    const Vars env = c.text ? Vars{{"HTTP_TIMEOUT", *c.text}} : Vars{};
    EXPECT_EQ(default_http_timeout(env), c.seconds) << c.text.value_or("(unset)");
  }
  EXPECT_EQ(Authenticator({.config = legacy_config(), .environment = {{"HTTP_TIMEOUT", "7"}}})
                .http_timeout(),
            7);
}

TEST(NotExpired, NeedsAnExpiryBeyondTheLeeway) {
  EXPECT_FALSE(not_expired(std::nullopt, 0, 100));
  EXPECT_FALSE(not_expired(0.0, 0, -100));
  EXPECT_TRUE(not_expired(121.0, 20, 100));
  EXPECT_FALSE(not_expired(120.0, 20, 100));
  EXPECT_FALSE(not_expired(50.0, 0, 100));
}

// ---- Legacy mode (no HTTP).

TEST(LegacyServiceToken, InjectedTokenIsReturnedUnchangedWithoutReadingTheEnvironment) {
  const std::string expired = legacy_token(-3600);
  Authenticator a({.config = legacy_config(),
                   .auth_token = expired,
                   .environment = service_token_env("not-a-token")});
  EXPECT_EQ(a.service_token(), expired);
  EXPECT_EQ(a.service_token(), expired);
}

TEST(LegacyServiceToken, EnvironmentTokenIsCachedUntilTheLeeway) {
  const std::string token = legacy_token(3600);
  const auto exp = jwt_unverified_claims(token)["exp"].get<double>();
  ManualClock clock;
  clock.set(system_clock_seconds());
  Authenticator a(
      {.config = legacy_config(), .environment = service_token_env(token), .clock = clock.clock()});
  EXPECT_EQ(a.service_token(), token);
  clock.set(exp - 20.5);
  EXPECT_EQ(a.service_token(), token);
  clock.set(exp - 20);  // within the leeway: a service token of our own replaces it
  const auto signed_token = a.service_token().value();
  EXPECT_NE(signed_token, token);
  EXPECT_EQ(a.decode_token(signed_token)["user"]["username"], "service");
}

TEST(LegacyServiceToken, ExpiredEnvironmentTokenIsReplacedBySignedServiceToken) {
  LogCapture log;
  Authenticator a({.config = legacy_config(), .environment = service_token_env(legacy_token(-10))});
  const auto token = a.service_token().value();
  const auto claims = a.decode_token(token);
  EXPECT_EQ(claims["user"]["username"], "service");
  EXPECT_EQ(claims["user"]["role"], "Admin");
  EXPECT_EQ(claims["user"]["is_service"], true);
  EXPECT_EQ(claims["iss"], kIssuer);
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(),
            AuthConfig::process_wide().jwt_token_expiry_seconds());
  EXPECT_THAT(log.text(), HasSubstr("[vorlan.iam.auth.authenticator] [debug] Expired service "
                                    "token. Signing new one."));
  EXPECT_EQ(a.service_token(), token);  // cached
}

TEST(LegacyServiceToken, TokenOfAnotherSecretFailsAndNothingIsSigned) {
  LogCapture log;
  Authenticator a({.config = legacy_config(),
                   .environment = service_token_env(legacy_token(3600, "another-secret"))});
  EXPECT_THROW(a.service_token(), InvalidSignatureError);
  EXPECT_THAT(log.text(), HasSubstr("[error] Invalid or malformed service token: Signature "
                                    "verification failed"));
  EXPECT_THAT(log.text(), HasSubstr("[root] [warning] Token verification failed: "));
  EXPECT_THAT(log.text(), Not(HasSubstr("another-secret")));
}

TEST(LegacyServiceToken, MissingSecretIsAnError) {
  Authenticator a({.config = AuthConfig({{"KEYCLOAK_ENABLED", false}, {"JWT_SECRET", nullptr}},
                                        AuthConfig::from_environment({}), {})});
  try {
    a.service_token();
    ADD_FAILURE();
  } catch (const InvalidKeyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("JWT_SECRET"));
  }
}

TEST(VerificationKey, ComesFromTheModesSetting) {
  const auto& key = testing::rsa_test_key();
  Authenticator legacy({.config = legacy_config({{"KEYCLOAK_PUBLIC_KEY", key.public_pem}})});
  EXPECT_EQ(std::get<std::string>(legacy.verification_key()), kSecret);
  // Keycloak mode with a configured PEM asks no server (the token URL leads nowhere).
  Authenticator keycloak(
      {.config = AuthConfig({{"KEYCLOAK_ENABLED", true},
                             {"KEYCLOAK_TOKEN_URL", "http://127.0.0.1:1/realms/r/protocol/x"},
                             {"KEYCLOAK_PUBLIC_KEY", key.public_pem}},
                            AuthConfig::from_environment({}), {})});
  EXPECT_EQ(std::get<std::string>(keycloak.verification_key()), key.public_pem);
}

// ---- Decoding and authorisation.

TEST(Authorize, LegacyRules) {
  Authenticator a({.config = legacy_config()});
  const auto admin = legacy_token(600);
  const auto user = legacy_token(600, kSecret, false);
  EXPECT_TRUE(a.authorize(admin, {UserRole::Admin}));
  EXPECT_FALSE(a.authorize(admin, {UserRole::User}));
  EXPECT_TRUE(a.authorize(admin, {UserRole::User, UserRole::Admin}));
  EXPECT_TRUE(a.authorize(user, {UserRole::User}));
  EXPECT_FALSE(a.authorize(user, {}));
  const nlohmann::json service = {{"user", {{"role", "User"}, {"is_service", true}}}};
  EXPECT_TRUE(a.authorize(service, {}));
  EXPECT_FALSE(a.authorize(nlohmann::json{{"user", nlohmann::json::object()}}, {UserRole::User}));
  EXPECT_FALSE(a.authorize(nlohmann::json::object(), {UserRole::User}));

  LogCapture log;
  EXPECT_FALSE(a.authorize(legacy_token(600, "forged"), {UserRole::Admin}));
  EXPECT_THAT(log.text(), HasSubstr("[vorlan.iam.auth.authenticator] [error] Invalid token "
                                    "error: Signature verification failed"));
}

TEST(Authorize, LegacyDecodeChecksIssuerAndAudience) {
  Authenticator a({.config = legacy_config()});
  nlohmann::ordered_json claims = {{"exp", system_clock_seconds() + 60}, {"iss", "other"}};
  LogCapture log;
  EXPECT_THROW(a.decode_token(jwt_encode(claims, JwtAlgorithm::HS256, kSecret)),
               InvalidIssuerError);
  EXPECT_THAT(log.text(), HasSubstr("[root] [warning] Token verification failed: Invalid issuer"));
  claims["iss"] = kIssuer;
  claims["aud"] = "someone";
  EXPECT_THROW(a.decode_token(jwt_encode(claims, JwtAlgorithm::HS256, kSecret)),
               InvalidAudienceError);
  claims.erase("aud");
  EXPECT_EQ(a.decode_token(jwt_encode(claims, JwtAlgorithm::HS256, kSecret))["iss"], kIssuer);
}

TEST(Authorize, KeycloakRules) {
  const auto& key = testing::rsa_test_key();
  Authenticator a({.config = AuthConfig({{"KEYCLOAK_ENABLED", true},
                                         {"KEYCLOAK_JWT_ISSUER", "kc"},
                                         {"KEYCLOAK_BASE_URL", "http://kc"},
                                         {"KEYCLOAK_PUBLIC_KEY", key.public_pem},
                                         {"KEYCLOAK_PRIVATE_KEY", key.private_pem}},
                                        AuthConfig::from_environment({}), {})});
  const std::string asset = value(Resource::ASSET);
  nlohmann::json claims = {
      {"resource_access",
       {{"client:nuv:user_agent:web", {{"roles", {"client_role:nuv:web:admin"}}}},
        {asset, {{"roles", {"client_role:nuv:asset:view"}}}}}}};
  EXPECT_TRUE(a.authorize(claims, {UserRole::Admin}));
  EXPECT_FALSE(a.authorize(claims, {UserRole::User}));
  EXPECT_FALSE(a.authorize(claims, {UserRole::Service}));
  EXPECT_TRUE(a.authorize(claims, {}, {ClientRole::ASSET_VIEW}, Resource::ASSET));
  EXPECT_FALSE(a.authorize(claims, {}, {ClientRole::ASSET_VIEW}));
  EXPECT_FALSE(a.authorize(claims, {}, {ClientRole::ASSET_MANAGE}, Resource::ASSET));
  EXPECT_FALSE(a.authorize(claims, {}, {ClientRole::ASSET_VIEW}, Resource::SUT));

  // A token text is decoded with the resource as audience.
  TokenSpec option_def;
  option_def.username = "u";
  option_def.audience = nlohmann::json::array({"account"});
  option_def.resource_access = {{asset, {{"roles", {"client_role:nuv:asset:view"}}}}};
  const auto for_account = a.create_token(option_def);
  EXPECT_EQ(jwt_unverified_claims(for_account)["iss"], "kc");
  EXPECT_FALSE(a.authorize(for_account, {}, {ClientRole::ASSET_VIEW}, Resource::ASSET));
  option_def.audience = nlohmann::json::array({asset});
  EXPECT_TRUE(
      a.authorize(a.create_token(option_def), {}, {ClientRole::ASSET_VIEW}, Resource::ASSET));
  EXPECT_TRUE(a.authorize(for_account, {UserRole::User}));  // no resource: any audience
  EXPECT_EQ(a.decode_rs256_token(for_account)["aud"], nlohmann::json::array({"account"}));
  EXPECT_THROW(a.decode_rs256_token(for_account, std::nullopt, "", asset), InvalidAudienceError);
}

// ---- Keycloak mode against the simulated identity server.

class KeycloakServiceToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new SimServer(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->set({{"expires_in", 300},
               {"token_503", 0},
               {"token_status", nullptr},
               {"token_body", nullptr},
               {"certs_body", nullptr}});
    base_ = sim_->stats();
  }
  int grants() { return sim_->stats()["grants"].get<int>() - base_["grants"].get<int>(); }
  int token_requests() {
    return sim_->stats()["token_requests"].get<int>() - base_["token_requests"].get<int>();
  }
  int cert_requests() {
    return sim_->stats()["cert_requests"].get<int>() - base_["cert_requests"].get<int>();
  }

  static SimServer* sim_;
  nlohmann::json base_;
};
SimServer* KeycloakServiceToken::sim_ = nullptr;

TEST_F(KeycloakServiceToken, CachedUntilTwentySecondsBeforeExpiry) {
  ManualClock clock;
  Authenticator a({.config = keycloak_config(*sim_), .clock = clock.clock()});
  const auto first = a.service_token().value();
  EXPECT_EQ(grants(), 1);
  clock.set(kT + 279.5);
  EXPECT_EQ(a.service_token(), first);
  EXPECT_EQ(grants(), 1);
  clock.set(kT + 280);
  EXPECT_NE(a.service_token(), first);
  EXPECT_EQ(grants(), 2);

  sim_->set({{"expires_in", 20}});
  clock.set(kT + 1000);
  a.service_token();
  a.service_token();
  EXPECT_EQ(grants(), 4);  // a lifetime of 20 s or less never serves from the cache
}

TEST_F(KeycloakServiceToken, RetriesUnavailableAnswersWithBackOff) {
  std::vector<double> waits;
  sim_->set({{"token_503", 2}});
  Authenticator a({.config = keycloak_config(*sim_),
                   .sleeper = [&](utils::http::Seconds s) { waits.push_back(s.count()); }});
  EXPECT_TRUE(a.service_token().has_value());
  EXPECT_THAT(waits, ElementsAre(0.0, 1.0));
  EXPECT_EQ(token_requests(), 3);
}

TEST_F(KeycloakServiceToken, RefusedGrantPassesTheStatusErrorAndAsksAgainNextTime) {
  Authenticator a({.config = keycloak_config(*sim_, {{"KEYCLOAK_CLIENT_SECRET", "wrong"}})});
  try {
    a.service_token();
    ADD_FAILURE();
  } catch (const utils::http::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_THAT(e.what(), Not(HasSubstr("wrong")));
    // What the request was, and the provider's own reason for the refusal.
    EXPECT_EQ(std::string(e.what()),
              "The token request to " + sim_->token_url() +
                  " failed: 401 Unauthorized (unauthorized_client: Invalid client or Invalid "
                  "client credentials)");
  }
  EXPECT_THROW(a.service_token(), utils::http::StatusError);
  EXPECT_EQ(token_requests(), 2);
}

TEST(OAuthErrorText, TheProvidersReasonCutAndPrintable) {
  const std::string long_text(300, 'x');
  const struct {
    std::string body, text;
  } cases[] = {
      {R"({"error":"invalid_client","error_description":"Invalid client credentials"})",
       "invalid_client: Invalid client credentials"},
      {R"({"error":"invalid_client"})", "invalid_client"},
      {R"({"error":"invalid_client","error_description":""})", "invalid_client"},
      // A hostile provider: control characters and escapes become "?", a page is cut.
      {"{\"error\":\"bad\\u001b[2J\\nname\",\"error_description\":\"\\u00e9t\\u00e9\"}",
       "bad?[2J?name: ??t??"},
      {R"({"error":")" + long_text + R"("})", std::string(kMaxOAuthErrorChars, 'x') + "..."},
      {R"({"error":42})", ""},
      {R"(["error"])", ""},
      {"<html>no</html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth_error_text(c.body), c.text) << c.body;
}

TEST_F(KeycloakServiceToken, UnusableAnswersFailAndAreAskedAgain) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const char* nested_body = nested.c_str();
  const std::pair<const char*, const char*> bodies[] = {
      {"not json", "<html>"},
      {"no expires_in", R"({"access_token": "abc"})"},
      {"expires_in no number", R"({"access_token": "abc", "expires_in": "soon"})"},
      {"a list", "[1, 2]"},
      {"no access_token (not cached either)", R"({"expires_in": 300})"},
      {"nested without end", nested_body},
      {"number beyond a double", R"({"access_token": "abc", "expires_in": 1e400})"},
  };
  Authenticator a({.config = keycloak_config(*sim_)});
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    sim_->set({{"token_body", body}});
    EXPECT_THROW(a.service_token(), AuthenticatorError);
  }
  sim_->set({{"token_body", R"({"access_token": null, "expires_in": 300})"}});
  EXPECT_EQ(a.service_token(), std::nullopt);
  sim_->set({{"token_body", nullptr}});
  a.service_token();  // the cached null token still counts as cached: no new grant
  EXPECT_EQ(token_requests(), 8);
}

TEST_F(KeycloakServiceToken, ConcurrentCallersShareOneGrant) {
  Authenticator a({.config = keycloak_config(*sim_)});
  std::vector<std::string> tokens(4);
  std::vector<std::thread> threads;
  for (auto& token : tokens) {
    threads.emplace_back([&a, &token] { token = a.service_token().value_or(""); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(grants(), 1);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
}

TEST_F(KeycloakServiceToken, KeySetKeyVerifiesTheGrantedTokenAndIsFetchedOnce) {
  Authenticator a({.config = keycloak_config(*sim_)});
  const auto token = a.service_token().value();
  const auto claims = a.decode_token(token);
  EXPECT_EQ(claims["azp"], testing::kSimClientId);
  a.decode_token(token);
  EXPECT_TRUE(a.authorize(token, {}, {}, std::nullopt) == false);
  EXPECT_EQ(cert_requests(), 1);
}

TEST_F(KeycloakServiceToken, UnusableKeySetsAreLoggedAndNotCached) {
  const char* bodies[] = {"{}", R"({"keys": []})", R"({"keys": [{"kty": "EC", "crv": "P-256"}]})",
                          "no json"};
  Authenticator a({.config = keycloak_config(*sim_)});
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    sim_->set({{"certs_body", body}});
    LogCapture log;
    EXPECT_ANY_THROW(a.verification_key());
    EXPECT_THAT(log.text(), HasSubstr("[vorlan.iam.auth.authenticator] [error] Failed to get "
                                      "Keycloak public key"));
  }
  sim_->set({{"certs_body", nullptr}});
  EXPECT_TRUE(std::holds_alternative<RsaPublicKey>(a.verification_key()));
  EXPECT_EQ(cert_requests(), 5);
}

}  // namespace
}  // namespace iam::auth
