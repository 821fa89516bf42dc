#include "agent/token_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/startup.h"
#include "agent/startup_token.h"
#include "agent/stop_request.h"
#include "iam/auth/log_capture.h"
#include "iam/auth/sim_server.h"
#include "utils/record.h"
#include "wait_bound.h"

namespace agent {
namespace {

using iam::auth::testing::LogCapture;
using iam::auth::testing::SimServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string legacy_token(const std::string& role, bool is_service) {
  const auto now = static_cast<std::int64_t>(iam::auth::system_clock_seconds());
  return iam::auth::jwt_encode(
      {{"exp", now - 60},  // expired: the rights check does not care
       {"iat", now - 120},
       {"iss", "x"},
       {"user", {{"username", "u"}, {"role", role}, {"is_service", is_service}}}},
      iam::auth::JwtAlgorithm::HS256, "server-secret");
}

TEST(VerifyPermissions, OnlyRunModeInCompatibilityModeNeedsAnAdministrator) {
  struct Case {
    std::string token;
    bool design, keycloak, allowed;
  };
  const Case cases[] = {
      {legacy_token("Admin", false), false, false, true},
      {legacy_token("User", true), false, false, true},
      {legacy_token("User", false), false, false, false},
      {legacy_token("admin", false), false, false, false},
      {legacy_token("User", false), true, false, true},
      {"anything", false, true, true},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(verify_permissions(c.token, c.design, c.keycloak));
    } else {
      try {
        verify_permissions(c.token, c.design, c.keycloak);
        ADD_FAILURE();
      } catch (const TokenValidationException& e) {
        EXPECT_STREQ(e.what(), "You need to be an administrator to use the agent in RUN mode");
      }
    }
  }
  EXPECT_THROW(verify_permissions("not-a-token", false), iam::auth::JwtDecodeError);
  EXPECT_THROW(verify_permissions(
                   iam::auth::jwt_encode({{"exp", 1}}, iam::auth::JwtAlgorithm::HS256, "k"), false),
               utils::record::ValidationError);
}

class TokenChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new SimServer({"--compat-token", "good-token"}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override { sim_->set({{"auth_503", 0}, {"auth_status", nullptr}}); }
  std::string server() const { return "127.0.0.1:" + std::to_string(sim_->port()); }

  static SimServer* sim_;
};
SimServer* TokenChecks::sim_ = nullptr;

TEST_F(TokenChecks, VerifyTokenOutcomes) {
  LogCapture log;
  EXPECT_NO_THROW(verify_token(server(), false, "good-token"));
  EXPECT_THAT(log.text(), HasSubstr("Verifying token against server http://" + server()));
  EXPECT_THAT(log.text(), HasSubstr("[info] Token verified"));
  const std::pair<std::optional<int>, const char*> refusals[] = {
      {std::nullopt, "Invalid token"}, {401, "Invalid token"}, {404, "Auth endpoint not found"}};
  for (const auto& [status, message] : refusals) {
    sim_->set({{"auth_status", status ? nlohmann::json(*status) : nlohmann::json()}});
    try {
      verify_token(server(), false, status ? "good-token" : "bad-token");
      ADD_FAILURE();
    } catch (const TokenValidationException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  for (const int status : {403, 500}) {
    sim_->set({{"auth_status", status}});
    try {
      verify_token(server(), false, "good-token");
      ADD_FAILURE();
    } catch (const utils::http::StatusError& e) {
      EXPECT_EQ(e.status(), status);
    }
  }
}

TEST(VerifyToken, UnreachableServerNamesTheAddress) {
  try {
    verify_token("127.0.0.1:1", false, "t");
    ADD_FAILURE();
  } catch (const TokenValidationException& e) {
    EXPECT_STREQ(e.what(), "Unable to connect to server at http://127.0.0.1:1");
  }
}

TEST_F(TokenChecks, LoopRetriesEveryTenSecondsWhenAsked) {
  sim_->set({{"auth_503", 2}});
  AgentSettings settings;
  settings.server = server();
  settings.ssl = false;
  settings.retryAuth = true;
  iam::auth::Authenticator authenticator(
      {.config = iam::auth::AuthConfig({{"KEYCLOAK_ENABLED", false}}), .auth_token = "good-token"});
  std::vector<std::chrono::seconds> waits;
  LogCapture log;
  // Waits of no time are the loop asking whether to stop.
  verify_token_loop(settings, authenticator, [&](std::chrono::seconds s) {
    if (s.count() > 0) waits.push_back(s);
  });
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(10), std::chrono::seconds(10)));
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("[error] Failed to verify token 503"));
  EXPECT_THAT(text, HasSubstr("[info] Retrying authorization"));

  settings.retryAuth = false;
  sim_->set({{"auth_status", 401}});
  EXPECT_THROW(verify_token_loop(settings, authenticator,
                                 [&](std::chrono::seconds s) { EXPECT_EQ(s.count(), 0); }),
               StartupExit);
}

// A stop ends the token request's back-off (7 retries, 63 s against a closed port) and ends
// start-up as a stop, not as a failed check, whether it comes before or during the retries.
TEST(VerifyTokenLoop, AStopEndsTheTokenRequestRetries) {
  AgentSettings settings;
  settings.server = "127.0.0.1:1";
  settings.keycloakEnabled = true;
  settings.retryAuth = true;
  settings.token_url = "http://127.0.0.1:1/realms/nuv/protocol/openid-connect/token";
  settings.agent_client_id = "c";
  settings.agent_client_secret = "s";
  for (const int polls_before_stop : {0, 3}) {
    const auto authenticator = build_authenticator(settings);
    int polls = 0;
    const auto started = std::chrono::steady_clock::now();
    LogCapture log;
    EXPECT_THROW(verify_token_loop(settings, *authenticator,
                                   [&](std::chrono::seconds s) {
                                     EXPECT_EQ(s.count(), 0) << "no retry of the loop itself";
                                     if (polls++ >= polls_before_stop) throw StopRequested(15);
                                   }),
                 StopRequested);
    EXPECT_LT(std::chrono::steady_clock::now() - started, nuv_test::wait_bound(10s));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("Failed to verify token")));
  }
}

// A failed grant says that the token request failed, where, and the provider's OAuth reason.
TEST_F(TokenChecks, AFailedGrantNamesTheRequestAndTheProvidersReason) {
  AgentSettings settings;
  settings.server = server();
  settings.keycloakEnabled = true;
  settings.token_url = sim_->token_url();
  settings.agent_client_id = "nobody";
  settings.agent_client_secret = "x";
  const auto authenticator = build_authenticator(settings);
  LogCapture log;
  EXPECT_THROW(verify_token_loop(settings, *authenticator, [](auto) {}), StartupExit);
  EXPECT_THAT(log.text(), HasSubstr("[error] Failed to verify token The token request to " +
                                    sim_->token_url() + " failed: 401 Unauthorized ("));

  settings.token_url = "http://127.0.0.1:1/realms/nuv/protocol/openid-connect/token";
  settings.retryAuth = false;
  const auto unreachable = build_authenticator(settings, {.sleeper = [](utils::http::Seconds) {}});
  LogCapture second;
  EXPECT_THROW(verify_token_loop(settings, *unreachable, [](auto) {}), StartupExit);
  EXPECT_THAT(second.text(), HasSubstr("Failed to verify token The token request to " +
                                       *settings.token_url + " failed: "));
}

TEST_F(TokenChecks, ObtainKeycloakAuthenticator) {
  std::vector<std::chrono::seconds> waits;
  auto wait = [&](std::chrono::seconds s) { waits.push_back(s); };
  const auto base = "http://" + server();
  const auto ready = obtain_keycloak_authenticator(iam::auth::testing::kSimClientId,
                                                   iam::auth::testing::kSimClientSecret,
                                                   sim_->token_url(), base, wait);
  EXPECT_TRUE(ready->service_token().has_value());
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(1)));

  waits.clear();
  try {
    obtain_keycloak_authenticator(iam::auth::testing::kSimClientId, "wrong", sim_->token_url(),
                                  base, wait);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to verify token: "));
    EXPECT_THAT(e.what(), HasSubstr("401"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("wrong")));
  }
  EXPECT_EQ(waits.size(), 1u);  // a refused grant is not attempted again
}

}  // namespace
}  // namespace agent
