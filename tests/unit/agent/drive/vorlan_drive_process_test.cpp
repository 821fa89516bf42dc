// The process side against the simulated test tool started as the drive executable: restart in
// RUN mode with its back-off, none in DESIGN mode, output relay, start failure, a tool left on
// the drive port, and closing a tool that quits or one that ignores Quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/drive/vorlan_drive_starter.h"
#include "drive_test_support.h"
#include "os_faults.h"
#include "platform/text_locale.h"
#include "utils/text.h"

namespace agent::drive {
namespace {

using testing::LogCapture;
using testing::wait_until;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

// The shortest waits that still let the simulated tool start and answer.
DriveTimings short_timings() {
  DriveTimings timings;
  timings.exit_wait = 1s;
  timings.kill_grace = 10ms;
  timings.port_free_wait = 2s;
  timings.port_poll_interval = 10ms;
  timings.first_restart_delay = 1ms;
  timings.max_restart_delay = 4ms;
  return timings;
}

struct Launch {
  std::string exec = testing::kFakeVlf;
  ExecEnum mode = ExecEnum::DESIGN;
  std::vector<std::string> extra;
  bool start_vlf = true;
  DriveTimings timings = short_timings();
  // What start-up read: the tool's environment is made from it.
  platform::Environment environment = platform::read_environment();
};

std::unique_ptr<VorlanDriveStarter> make_drive(const Launch& launch, int port,
                                               const std::string& suite_root) {
  const DriveTimings& timings = launch.timings;
  return std::make_unique<VorlanDriveStarter>(DriveConfig{.drive_exec = launch.exec,
                                                          .port = port,
                                                          .vlfgui = false,
                                                          .name = "pc",
                                                          .mode = launch.mode,
                                                          .default_dir = suite_root,
                                                          .server = "nuv.local",
                                                          .ssl = true,
                                                          .start_vlf = launch.start_vlf,
                                                          .extra_vlf_args = launch.extra,
                                                          .vlf_client_id = "vlf-id",
                                                          .vlf_client_secret = "vlf-secret",
                                                          .keycloakEnabled = true,
                                                          .config_file = "~/.vorlanNUV.ini",
                                                          .env_id = "42",
                                                          .environment = launch.environment,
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

// The id the agent knows the started tool by, from its start record: on Windows the stand-in
// records its Windows id beside the one Linux knows it by under Wine.
int tool_pid(const nlohmann::json& start) {
#ifdef _WIN32
  return start["windows_pid"].get<int>();
#else
  return start["pid"].get<int>();
#endif
}

// The exit status the agent sees of a tool it killed.
#ifdef _WIN32
constexpr int kKilledStatus = 1;  // the code the process layer hands TerminateProcess
#else
constexpr int kKilledStatus = -SIGKILL;
#endif

// Running, as opposed to ended; a killed orphan may stay a zombie where the container's first
// process does not reap.
bool running(int pid) {
#ifdef _WIN32
  return platform::process_exists(pid);
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
#endif
}

// The production schedule: 1, 2, 4, ... s up to 60 s while the tool keeps exiting within a
// minute; a run of a minute restarts at once and starts the schedule again.
TEST(RestartBackoff, DoublesUpToTheCapAndResetsAfterANormalRun) {
  RestartBackoff backoff{DriveTimings{}};
  const struct {
    std::chrono::milliseconds ran;
    std::chrono::milliseconds delay;
  } steps[] = {
      {0s, 1s},  {2s, 2s},  {59s, 4s}, {0s, 8s},  {0s, 16s},  {0s, 32s},  {0s, 60s},
      {0s, 60s}, {60s, 0s}, {1s, 1s},  {10s, 2s}, {5min, 0s}, {5min, 0s}, {0s, 1s},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(backoff.after_run(steps[i].ran), steps[i].delay) << "step " << i;
  }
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
  // After the test's tools have ended (its drives are gone), also when an assertion failed.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The drive of `launch` on `port`, with the test's folder as the suite root.
  std::unique_ptr<VorlanDriveStarter> make_drive(const Launch& launch, int port) {
    return drive::make_drive(launch, port, dir_.string());
  }
  std::shared_ptr<LogCapture> log_;
  fs::path dir_;
  fs::path record_;
};

TEST_F(DriveProcess, RunModeRestartsWithTheSameCommandLineAndOwnEnvironment) {
  Launch launch{.mode = ExecEnum::RUN,
                .extra = {"-fake-record", record_.string(), "-fake-exit-after-start", "3"}};
  launch.environment["NUV_VLF_CLIENT_SECRET"] = "inherited";  // replaced by the tool's own
  auto drive = make_drive(launch, testing::free_port());
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return records(record_).size() >= 3; }));
  drive->close();
  drive->join();

  const std::vector<std::string> args(drive->vorlanDriveCommand().begin() + 1,
                                      drive->vorlanDriveCommand().end());
  for (const auto& start : records(record_)) {
    EXPECT_EQ(start["argv"].get<std::vector<std::string>>(), args);
    EXPECT_EQ(start["NUV_VLF_CLIENT_ID"], "vlf-id");
    EXPECT_EQ(start["NUV_VLF_CLIENT_SECRET"], "vlf-secret");
  }
  EXPECT_GE(log_->count("vlf|info|VLF exited with status code 3"), 2u);
  // Each quick exit is followed by one line and a delay that doubles up to its cap.
  const auto lines = log_->lines();
  std::vector<std::string> delays;
  for (const auto& line : lines) {
    const auto at = line.find("; restarting it in ");
    if (at != std::string::npos) delays.push_back(line.substr(at + 19));
  }
  ASSERT_GE(delays.size(), 2u);
  delays.resize(std::min<std::size_t>(delays.size(), 4));
  const std::vector<std::string> schedule = {"1 ms", "2 ms", "4 ms", "4 ms"};
  EXPECT_EQ(delays, std::vector<std::string>(schedule.begin(), schedule.begin() + delays.size()));
  EXPECT_FALSE(log_->contains("root|info|Restarting Vorlan Functional"));
  EXPECT_GE(log_->count("root|info|Starting Vorlan Functional with command: \" "), 3u);
  EXPECT_FALSE(log_->contains("vlf-secret"));
}

// A tool that ran normally (here: longer than a shortened "normal run") is restarted at once.
TEST_F(DriveProcess, RunModeRestartsAToolThatRanNormallyAtOnce) {
  Launch launch{.mode = ExecEnum::RUN,
                .extra = {"-fake-record", record_.string(), "-fake-exit-after-start", "0"}};
  launch.timings.normal_run = 1ms;
  launch.timings.first_restart_delay = 1h;  // a back-off would stall the test
  auto drive = make_drive(launch, testing::free_port());
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return records(record_).size() >= 3; }));
  drive->close();
  drive->join();
  EXPECT_GE(log_->count("root|info|Restarting Vorlan Functional"), 2u);
  EXPECT_FALSE(log_->contains("restarting it in"));
}

// Closing during a restart delay ends the drive thread at once rather than after the delay.
TEST_F(DriveProcess, CloseEndsARestartDelay) {
  Launch launch{.mode = ExecEnum::RUN, .extra = {"-fake-exit-after-start", "1"}};
  launch.timings.first_restart_delay = 1h;
  auto drive = make_drive(launch, testing::free_port());
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return log_->contains("restarting it in 3600 s"); }));
  drive->close();
  auto joined = std::async(std::launch::async, [&] { drive->join(); });
  EXPECT_EQ(joined.wait_for(20s), std::future_status::ready);  // a bound: the delay is an hour
  EXPECT_EQ(log_->count("Starting Vorlan Functional with command"), 1u);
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
#ifdef _WIN32
  // A Windows tool prints in the ANSI code page, where every byte stands for a character (under
  // code page 1252, Wine's default, "\xFF\xFE" is "ÿþ").
  const std::string bad = platform::default_encoding_to_utf8("bad \xFF\xFE end");
#else
  const std::string bad = "bad \xEF\xBF\xBD\xEF\xBF\xBD end";  // each byte -> U+FFFD
#endif
  EXPECT_THAT(relayed, ::testing::ElementsAre("hello", bad, "", "last without newline"));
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

// A tool left on the drive port (by an agent that was killed) is asked to quit before the start;
// one that ignores it is given up on after the bounded wait and ours is started anyway.
TEST_F(DriveProcess, AToolLeftOnTheDrivePortIsAskedToQuitFirst) {
  for (const bool ignores_quit : {false, true}) {
    SCOPED_TRACE(ignores_quit ? "ignores Quit" : "quits");
    log_ = LogCapture::install();
    testing::FakeTool orphan(ignores_quit ? std::vector<std::string>{"-fake-ignore-quit"}
                                          : std::vector<std::string>{});
    ASSERT_TRUE(orphan.ready());
    fs::remove(record_);
    Launch launch{.extra = {"-fake-record", record_.string(), "-fake-exit-after-start", "0"}};
    launch.timings.port_free_wait = 300ms;
    auto drive = make_drive(launch, orphan.port());
    drive->init_ed();
    drive->join();
    const std::string port = std::to_string(orphan.port());
    EXPECT_TRUE(log_->contains("root|warning|Port " + port +
                               " already answers before Vorlan Functional is started; asking it "
                               "to quit"));
    EXPECT_TRUE(log_->contains("root|debug|Sending Quit command to VLF:"));
    EXPECT_EQ(orphan.process().wait_for(ignores_quit ? 0ms : 10s).has_value(), !ignores_quit);
    EXPECT_EQ(log_->contains("root|warning|Port " + port +
                             " is still taken; starting Vorlan Functional anyway"),
              ignores_quit);
    EXPECT_EQ(records(record_).size(), 1u);  // ours was started either way
  }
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
  // A launcher that starts the tool and then writes a line of its own; the tool keeps a sleeping
  // child (a "sleep" on POSIX, the stand-in again on Windows).
#ifdef _WIN32
  // cmd.exe would end with the killed tool's status; like the shell, the launcher ends with 0.
  const fs::path launcher = dir_ / "launcher.cmd";
  {
    std::ofstream out(launcher);
    out << "@\"" << testing::kFakeVlf << "\" %*\r\n@echo launcher still here\r\n@exit /b 0\r\n";
  }
  const std::string tool_name = "nuv-drive-standin.exe", sleeper_name = tool_name;
#else
  const fs::path launcher = dir_ / "launcher.sh";
  {
    std::ofstream out(launcher);
    out << "#!/bin/sh\n/usr/bin/python3 " << testing::kFakeVlf
        << " \"$@\"\necho launcher still here\n";
  }
  fs::permissions(launcher, fs::perms::owner_all);
  const std::string tool_name = "python3", sleeper_name = "sleep";
#endif
  const int port = testing::free_port();
  auto drive = make_drive(
      {.exec = launcher.string(),
       .extra = {"-fake-ignore-quit", "-fake-spawn-child", "-fake-record", record_.string()}},
      port);
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return testing::port_accepts(port); }));
  const int pid = tool_pid(records(record_).at(0));
  ASSERT_TRUE(wait_until([&] { return platform::list_descendants(pid).size() == 1; }));
  const int grandchild = platform::list_descendants(pid).at(0).pid;

  drive->close();
  drive->join();
  // A killed process may take a moment to be gone; the launcher was not waiting for the grandchild.
  EXPECT_TRUE(wait_until([&] { return !running(pid) && !running(grandchild); }));
  EXPECT_TRUE(log_->contains("root|info|Quitting Vorlan Functional"));
  EXPECT_TRUE(log_->contains("root|warning|Vorlan Functional has failed to exit, killing"));
  EXPECT_TRUE(log_->contains("root|info|Killing children of process "));
  EXPECT_TRUE(log_->contains("root|debug|Killed child process " + tool_name));
  EXPECT_TRUE(log_->contains("root|debug|Killed child process " + sleeper_name));
  // The launcher was left to end by itself once its children were gone.
  EXPECT_TRUE(log_->contains("vlf|debug|launcher still here"));
  EXPECT_TRUE(log_->contains("vlf|info|VLF exited with status code 0"));
}

TEST_F(DriveProcess, CloseKillsAToolThatIgnoresQuitAndHasNoChild) {
  const int port = testing::free_port();
  auto drive = make_drive({.extra = {"-fake-ignore-quit", "-fake-record", record_.string()}}, port);
  drive->init_ed();
  ASSERT_TRUE(wait_until([&] { return testing::port_accepts(port); }));
  const int pid = tool_pid(records(record_).at(0));

  // Without the last kill, close returned with the tool running and join waited forever.
  drive->close();
  drive->join();
  EXPECT_FALSE(running(pid));
  EXPECT_TRUE(log_->contains("root|warning|Vorlan Functional has failed to exit, killing"));
  EXPECT_TRUE(log_->contains("root|warning|Vorlan Functional process " + std::to_string(pid) +
                             " is still running, killing it"));
  EXPECT_TRUE(
      log_->contains("vlf|info|VLF exited with status code " + std::to_string(kKilledStatus)));
}

}  // namespace
}  // namespace agent::drive
