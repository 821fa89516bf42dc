// The process side against the simulated test tool started as the drive executable: restart in
// RUN mode, none in DESIGN mode, output relay, start failure, and closing a tool that quits or
// one that ignores Quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/drive/vorlan_drive_starter.h"
#include "drive_test_support.h"
#include "utils/text.h"

namespace agent::drive {
namespace {

using testing::LogCapture;
using testing::wait_until;
namespace fs = std::filesystem;

struct Launch {
  std::string exec = testing::kFakeVlf;
  ExecEnum mode = ExecEnum::DESIGN;
  std::vector<std::string> extra;
  bool start_vlf = true;
};

std::unique_ptr<VorlanDriveStarter> make_drive(const Launch& launch, int port) {
  DriveTimings timings;
  timings.exit_wait = std::chrono::seconds(1);
  return std::make_unique<VorlanDriveStarter>(DriveConfig{.drive_exec = launch.exec,
                                                          .port = port,
                                                          .vlfgui = false,
                                                          .name = "pc",
                                                          .mode = launch.mode,
                                                          .default_dir = ::testing::TempDir(),
                                                          .server = "nuv.local",
                                                          .ssl = true,
                                                          .start_vlf = launch.start_vlf,
                                                          .extra_vlf_args = launch.extra,
                                                          .vlf_client_id = "vlf-id",
                                                          .vlf_client_secret = "vlf-secret",
                                                          .keycloakEnabled = true,
                                                          .config_file = "~/.vorlanNUV.ini",
                                                          .env_id = "42",
                                                          .timings = timings});
}

std::vector<nlohmann::json> records(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 0xF]};
  return out;
}

// Running, as opposed to ended; a killed orphan may stay a zombie where the container's first
// process does not reap.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

class DriveProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = LogCapture::install();
    dir_ = fs::path(::testing::TempDir()) /
           ("drive-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    record_ = dir_ / "starts.jsonl";
  }
  std::shared_ptr<LogCapture> log_;
  fs::path dir_;
  fs::path record_;
};

TEST_F(DriveProcess, RunModeRestartsAtOnceWithTheSameCommandLineAndOwnEnvironment) {
  ::setenv("NUV_VLF_CLIENT_SECRET", "inherited", 1);
  auto drive =
      make_drive({.mode = ExecEnum::RUN,
                  .extra = {"-fake-record", record_.string(), "-fake-exit-after-start", "3"}},
                 testing::free_port());
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return records(record_).size() >= 3; }));
  drive->close();
  drive->join();
  ::unsetenv("NUV_VLF_CLIENT_SECRET");

  const std::vector<std::string> args(drive->vorlanDriveCommand().begin() + 1,
                                      drive->vorlanDriveCommand().end());
  for (const auto& start : records(record_)) {
    EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), args);
    EXPECT_EQ(start["NUV_VLF_CLIENT_ID"], "vlf-id");
    EXPECT_EQ(start["NUV_VLF_CLIENT_SECRET"], "vlf-secret");
  }
  EXPECT_GE(log_->count("vlf|info|VLF exited with status code 3"), 2u);
  EXPECT_GE(log_->count("root|info|Starting Vorlan Functional with command: \" "), 3u);
  EXPECT_FALSE(log_->contains("vlf-secret"));
}

TEST_F(DriveProcess, DesignModeRelaysEveryLineAndDoesNotRestart) {
  const std::string printed = "  hello  \r\nbad \xFF\xFE end\n\nlast without newline";
  auto drive =
      make_drive({.extra = {"-fake-print-hex", hex(printed), "-fake-exit-after-start", "-15"}},
                 testing::free_port());
  drive->init_ed();
  drive->join();  // ends by itself: no restart in DESIGN mode
  drive->init_ed();
  drive->join();
  const auto lines = log_->lines();
  std::vector<std::string> relayed;
  for (const auto& line : lines) {
    if (line.starts_with("vlf|debug|")) relayed.push_back(line.substr(10));
  }
  EXPECT_THAT(relayed, ::testing::ElementsAre("hello", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "",
                                              "last without newline"));
  EXPECT_TRUE(log_->contains("vlf|info|VLF exited with status code -15"));
  EXPECT_EQ(log_->count("Starting Vorlan Functional with command"), 1u);
}

TEST_F(DriveProcess, BinaryFloodIsRelayedInBoundedValidLines) {
  auto drive = make_drive({.extra = {"-fake-flood", "3000000", "-fake-exit-after-start", "0"}},
                          testing::free_port());
  drive->init_ed();
  drive->join();
  std::size_t relayed = 0;
  for (const auto& line : log_->lines()) {
    if (!line.starts_with("vlf|debug|")) continue;
    relayed += line.size();
    EXPECT_LE(line.size(), 10u + 3 * 64 * 1024);  // a piece of at most 64 KiB, each byte -> U+FFFD
    EXPECT_EQ(utils::text::first_invalid_utf8(line), std::nullopt);
  }
  EXPECT_GT(relayed, 1000000u);
  EXPECT_TRUE(log_->contains("vlf|info|VLF exited with status code 0"));
}

TEST_F(DriveProcess, StartFailureIsLoggedOnceAndNotRetried) {
  auto drive =
      make_drive({.exec = (dir_ / "missing-launcher").string(), .mode = ExecEnum::RUN, .extra = {}},
                 testing::free_port());
  drive->init_ed();
  drive->join();
  EXPECT_EQ(log_->count("root|error|Unable to start VLF"), 1u);
  EXPECT_EQ(log_->count("Starting Vorlan Functional with command"), 1u);
}

TEST_F(DriveProcess, WithoutStartVlfNothingIsStartedOrClosed) {
  auto drive = make_drive({.extra = {}, .start_vlf = false}, testing::free_port());
  drive->init_ed();
  drive->close();
  drive->join();
  EXPECT_FALSE(log_->contains("Starting Vorlan Functional"));
  EXPECT_FALSE(log_->contains("Quitting Vorlan Functional"));
}

TEST_F(DriveProcess, CloseQuitsAToolThatAnswersAndItIsNotRestarted) {
  const int port = testing::free_port();
  auto drive = make_drive({.mode = ExecEnum::RUN, .extra = {}}, port);
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return testing::port_accepts(port); }));
  drive->close();
  drive->join();
  EXPECT_TRUE(log_->contains("root|info|Quitting Vorlan Functional"));
  EXPECT_TRUE(log_->contains("root|debug|Sending Quit command to VLF:"));
  EXPECT_FALSE(log_->contains("failed to exit"));
  EXPECT_TRUE(log_->contains("vlf|info|VLF exited with status code 0"));
  EXPECT_EQ(log_->count("Starting Vorlan Functional with command"), 1u);
}

TEST_F(DriveProcess, CloseKillsTheDescendantsOfAToolThatIgnoresQuitButNotItsLauncher) {
  const fs::path launcher = dir_ / "launcher.sh";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\n/usr/bin/python3 " << testing::kFakeVlf
        << " \"$@\"\necho launcher still here\n";
  }
  fs::permissions(launcher, fs::perms::owner_all);
  const int port = testing::free_port();
  auto drive = make_drive(
      {.exec = launcher.string(),
       .extra = {"-fake-ignore-quit", "-fake-spawn-child", "-fake-record", record_.string()}},
      port);
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return testing::port_accepts(port); }));
  const int tool_pid = records(record_).at(0)["pid"].get<int>();
  ASSERT_TRUE(wait_until([&] { return platform::list_descendants(tool_pid).size() == 1; }));
  const int grandchild = platform::list_descendants(tool_pid).at(0).pid;

  drive->close();
  drive->join();
  // A killed process may take a moment to be gone; the launcher was not waiting for the grandchild.
  EXPECT_TRUE(wait_until([&] { return !running(tool_pid) && !running(grandchild); }));
  EXPECT_TRUE(log_->contains("root|info|Quitting Vorlan Functional"));
  EXPECT_TRUE(log_->contains("root|warning|Vorlan Functional has failed to exit, killing"));
  EXPECT_TRUE(log_->contains("root|info|Killing children of process "));
  EXPECT_TRUE(log_->contains("root|debug|Killed child process python3"));
  EXPECT_TRUE(log_->contains("root|debug|Killed child process sleep"));
  // The launcher was left to end by itself once its children were gone.
  EXPECT_TRUE(log_->contains("vlf|debug|launcher still here"));
  EXPECT_TRUE(log_->contains("vlf|info|VLF exited with status code 0"));
}

}  // namespace
}  // namespace agent::drive
