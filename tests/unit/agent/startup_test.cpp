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

TEST(Startup, CredentialCheckNamesTheFirstMissingOne) {
  AgentSettings compat;
  compat.keycloakEnabled = false;
  compat.agent_client_id = "ignored in this mode";
  const struct {
    AgentSettings settings;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {compat, "Missing auth token"},
      {[&] {
         auto s = compat;
         s.token = "";
         return s;
       }(),
       "Missing auth token"},
      {[&] {
         auto s = compat;
         s.token = "t";
         return s;
       }(),
       nullptr},
      {AgentSettings{}, "Missing agent client_id"},
      {[] {
         AgentSettings s;
         s.agent_client_id = "a";
         s.vlf_client_id = "v";
         return s;
       }(),
       "Missing agent client_secret"},
      {[] {
         AgentSettings s;
         s.agent_client_id = "a";
         s.agent_client_secret = "b";
         s.vlf_client_secret = "d";
         return s;
       }(),
       "Missing VLF client_id"},
      {[] {
         AgentSettings s;
         s.agent_client_id = "a";
         s.agent_client_secret = "b";
         s.vlf_client_id = "c";
         return s;
       }(),
       "Missing VLF client_secret"},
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
