#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drive/vorlan_drive_starter.h"
#include "drive_test_support.h"

namespace agent::drive {
namespace {

using ::testing::ElementsAre;

TEST(VorlanDriveCommandLine, CompatibilityModeWithGuiCarriesTheToken) {
  VorlanDriveStarter drive("/opt/vlf/runscript", 5400, /*vlfgui=*/true, "lab-pc-7", ExecEnum::RUN,
                           "/srv/suites", "nuv.example.com:8443", /*ssl=*/true, "tok-123",
                           /*debug_vlf=*/false, /*start_vlf=*/false, {});
  EXPECT_THAT(drive.vorlanDriveCommand(),
              ElementsAre("/opt/vlf/runscript", "-driveport", "5400", "-nuv-base-url",
                          "https://nuv.example.com:8443", "-nuv-broker-url",
                          "wss://nuv.example.com:8443/mq/fedrive", "-nuv-environment-name",
                          "lab-pc-7", "-nuv-environment-mode", "RUN", "-nuv-suite-root",
                          "/srv/suites", "-BonjourDiscoveryEnabled", "0", "-nuv-auth-token",
                          "tok-123", "-runGUI", "Yes", "-RedirectOutputToFile", "Yes"));
}

TEST(VorlanDriveCommandLine, DefaultModeWithDebugExtrasAndCloudSutAddedOnce) {
  VorlanDriveStarter drive("runscript", 6000, /*vlfgui=*/false, "pc", ExecEnum::DESIGN, "",
                           "nuv.local", /*ssl=*/false, "", /*debug_vlf=*/true,
                           /*start_vlf=*/false, {"-a", "b"}, "vlf-id", "vlf-secret",
                           /*keycloakEnabled=*/true, "~/.vorlanNUV.ini", "42");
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
  VorlanDriveStarter drive("vlf", 5400, false, "pc", ExecEnum::RUN, "/s", "h", false, "s3cr3t",
                           false, false, {"-x"});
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
