#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive/vorlan_drive_starter.h"
#include "drive_test_support.h"

namespace agent::drive {
namespace {

using ::testing::ElementsAre;

TEST(VorlanDriveCommandLine, CompatibilityModeWithGuiCarriesTheToken) {
  VorlanDriveStarter drive({.drive_exec = "/opt/vlf/runscript",
                            .port = 5400,
                            .vlfgui = true,
                            .name = "lab-pc-7",
                            .mode = ExecEnum::RUN,
                            .default_dir = "/srv/suites",
                            .server = "nuv.example.com:8443",
                            .ssl = true,
                            .token = "tok-123",
                            .debug_vlf = false,
                            .start_vlf = false});
  EXPECT_THAT(drive.vorlanDriveCommand(),
              ElementsAre("/opt/vlf/runscript", "-driveport", "5400", "-nuv-base-url",
                          "https://nuv.example.com:8443", "-nuv-broker-url",
                          "wss://nuv.example.com:8443/mq/fedrive", "-nuv-environment-name",
                          "lab-pc-7", "-nuv-environment-mode", "RUN", "-nuv-suite-root",
                          "/srv/suites", "-BonjourDiscoveryEnabled", "0", "-nuv-auth-token",
                          "tok-123", "-runGUI", "Yes", "-RedirectOutputToFile", "Yes"));
}

TEST(VorlanDriveCommandLine, DefaultModeWithDebugExtrasAndCloudSutAddedOnce) {
  VorlanDriveStarter drive({.drive_exec = "runscript",
                            .port = 6000,
                            .vlfgui = false,
                            .name = "pc",
                            .mode = ExecEnum::DESIGN,
                            .default_dir = "",
                            .server = "nuv.local",
                            .ssl = false,
                            .debug_vlf = true,
                            .start_vlf = false,
                            .extra_vlf_args = {"-a", "b"},
                            .vlf_client_id = "vlf-id",
                            .vlf_client_secret = "vlf-secret",
                            .keycloakEnabled = true,
                            .config_file = "~/.vorlanNUV.ini",
                            .env_id = "42"});
  drive.enable_cloud_sut();
  drive.init_ed();
  drive.init_ed();  // a second registration reply changes nothing
  EXPECT_THAT(drive.vorlanDriveCommand(),
              ElementsAre("runscript", "-driveport", "6000", "-nuv-base-url", "http://nuv.local",
                          "-nuv-broker-url", "ws://nuv.local/mq/fedrive", "-nuv-environment-name",
                          "pc", "-nuv-environment-mode", "DESIGN", "-nuv-suite-root", "",
                          "-BonjourDiscoveryEnabled", "0", "-nuv-ini-file", "~/.vorlanNUV.ini",
                          "-nuv-execution-environment-id", "42", "-RedirectOutputToFile", "Yes",
                          "-drivelogging", "1", "-a", "b", "-CloudSutEnabled", "Yes"));
}

TEST(VorlanDriveCommandLine, LoggedCommandMasksTheToken) {
  auto log = testing::LogCapture::install();
  VorlanDriveStarter drive({.drive_exec = "vlf",
                            .port = 5400,
                            .vlfgui = false,
                            .name = "pc",
                            .mode = ExecEnum::RUN,
                            .default_dir = "/s",
                            .server = "h",
                            .ssl = false,
                            .token = "s3cr3t",
                            .start_vlf = false,
                            .extra_vlf_args = {"-x"}});
  drive.display_vlf_command();
  EXPECT_THAT(log->lines(),
              ElementsAre("root|info|Starting Vorlan Functional with command: \" vlf -driveport "
                          "5400 -nuv-base-url http://h -nuv-broker-url ws://h/mq/fedrive "
                          "-nuv-environment-name pc -nuv-environment-mode RUN -nuv-suite-root /s "
                          "-BonjourDiscoveryEnabled 0 -nuv-auth-token ******** "
                          "-RedirectOutputToFile Yes -x\""));
}

}  // namespace
}  // namespace agent::drive
