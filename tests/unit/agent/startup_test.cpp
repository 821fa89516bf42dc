#include "agent/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace agent {
namespace {

TEST(Startup, VersionTextAndBanner) {
  EXPECT_EQ(versionOrBuild("6.5.0-3", 4038640141u), "6.5.0-3");
  for (const char* dev : {"0.0.0", "trunk", "develop"}) {
    EXPECT_EQ(versionOrBuild(dev, 4038640141u), "dev build 4038640141") << dev;
  }
  EXPECT_EQ(banner_line("develop", 4038640141u),
            "Running Vorlan NUV agent version dev build 4038640141, build 4038640141");
  EXPECT_EQ(banner_line(), "Running Vorlan NUV agent version 6.5.0-3, build 4038640141");
}

TEST(Startup, SettingsLineShowsFieldsButNoSecret) {
  AgentSettings s;
  s.server = "nuv:443";
  s.env_name = "box";
  s.driveExec = "/bin/run";
  s.designMode = true;
  s.extraVlfArgs = {"-a", "it's"};
  s.token = "TOKEN-SECRET";
  s.agent_client_secret = "AGENT-SECRET";
  s.vlf_client_secret = "VLF-SECRET";
  s.env_id = "7";
  EXPECT_EQ(settings_line(s),
            "Arguments server=nuv:443 name=box port=5400, ssl=True vlfgui=True driveExec=/bin/run "
            "startVLF=True designMode=True suiteRootFolder= retryAuth=False extra vlf "
            "args=['-a', \"it's\"] compatibilityMode=False tokenUrl=None execution environment "
            "ID=7");
  AgentSettings none;
  none.keycloakEnabled = false;
  none.startvlf = false;
  EXPECT_EQ(settings_line(none),
            "Arguments server=None name= port=5400, ssl=True vlfgui=True driveExec= "
            "startVLF=False designMode=False suiteRootFolder= retryAuth=False extra vlf args=[] "
            "compatibilityMode=True tokenUrl=None execution environment ID=None");
}

TEST(Startup, LogLevelDebugFlagWinsOverEnvironment) {
  AgentSettings s;
  EXPECT_EQ(choose_log_level(s, {}), "INFO");
  EXPECT_EQ(choose_log_level(s, {{"AGENT_LOG_LEVEL", "ERROR"}}), "ERROR");
  s.debug = true;
  EXPECT_EQ(choose_log_level(s, {{"AGENT_LOG_LEVEL", "ERROR"}}), "DEBUG");
}

AgentSettings compatibility(std::optional<std::string> token) {
  AgentSettings s;
  s.keycloakEnabled = false;
  s.agent_client_id = "ignored in this mode";
  s.token = std::move(token);
  return s;
}

AgentSettings keycloak(const char* agent_id, const char* agent_secret, const char* vlf_id,
                       const char* vlf_secret) {
  AgentSettings s;
  s.agent_client_id = agent_id;
  s.agent_client_secret = agent_secret;
  s.vlf_client_id = vlf_id;
  s.vlf_client_secret = vlf_secret;
  return s;
}

TEST(Startup, CredentialCheckNamesTheFirstMissingOne) {
  const struct {
    AgentSettings settings;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {compatibility(std::nullopt), "Missing auth token"},
      {compatibility(""), "Missing auth token"},
      {compatibility("t"), nullptr},
      {keycloak("", "", "", ""), "Missing agent client_id"},
      {keycloak("a", "", "v", ""), "Missing agent client_secret"},
      {keycloak("a", "b", "", "d"), "Missing VLF client_id"},
      {keycloak("a", "b", "c", ""), "Missing VLF client_secret"},
      {keycloak("a", "b", "c", "d"), nullptr},
  };
  for (const auto& c : cases) {
    if (c.message == nullptr) {
      EXPECT_NO_THROW(check_auth_present(c.settings));
      continue;
    }
    try {
      check_auth_present(c.settings);
      ADD_FAILURE() << c.message;
    } catch (const MissingAgentCredentialsException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Startup, DriveExecutableMustBeARegularFile) {
  AgentSettings s;
  s.driveExec = NUV_SOURCE_DIR "/CMakeLists.txt";
  EXPECT_NO_THROW(check_drive_executable(s));
  for (const char* bad : {NUV_SOURCE_DIR, NUV_SOURCE_DIR "/absent", ""}) {
    s.driveExec = bad;
    EXPECT_THROW(check_drive_executable(s), StartupExit) << bad;
  }
}

}  // namespace
}  // namespace agent
