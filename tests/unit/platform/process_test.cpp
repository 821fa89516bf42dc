#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_folder.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_all(ChildProcess& child) {
  std::string out;
  char buffer[256];
  while (const std::size_t n = child.read_output(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

#ifndef _WIN32
// Reads until `marker` has arrived; the child keeps running.
std::string read_until(ChildProcess& child, const std::string& marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && child.read_output(&c, 1) == 1) out += c;
  return out;
}
#endif

#ifdef _WIN32

// cmd.exe stands in for the POSIX shell; its lines end in CR LF.
constexpr const char* kShell = "C:\\windows\\system32\\cmd.exe";

TEST(ChildProcess, MergesOutputPassesExactlyTheGivenEnvironmentAndReportsTheStatus) {
  auto child = ChildProcess::spawn(
      {kShell, "/d", "/c", "echo out %ONLY% %HOMEPATH%& echo err>&2& exit 3"}, {"ONLY=given"});
  // An unset variable stays as written in cmd.exe.
  EXPECT_EQ(read_all(*child), "out given %HOMEPATH%\r\nerr\r\n");
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(0)), 3);  // waiting again is harmless
}

TEST(ChildProcess, KillEndsTheProcessAndWaitForTimesOut) {
  auto child =
      ChildProcess::spawn({kShell, "/d", "/c", "ping -n 30 127.0.0.1 >NUL"}, current_environment());
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_TRUE(process_exists(child->pid()));
  EXPECT_EQ(kill_process(child->pid()), KillOutcome::kKilled);
  EXPECT_EQ(child->wait(), 1);  // TerminateProcess's exit code
  EXPECT_FALSE(process_exists(child->pid()));
}

// When a process started (100 ns units since 1601); 0 when it cannot be asked.
std::uint64_t started_at(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

struct Recorded {
  DWORD pid = 0;
  std::uint64_t created = 0;
};

// Waits until the recorded process has ended; true when it did within `timeout`. A process of
// that id that started at another time is a later one: the recorded one had ended.
bool ends_within(const Recorded& recorded, std::chrono::milliseconds timeout) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         recorded.pid);
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  bool ended = started_at(h) != recorded.created ||
               WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(h, 1);  // left by the fault under test: not by this test
  CloseHandle(h);
  return ended;
}

// What a killed agent leaves: the death test's process stands for the agent, starts a child that
// starts a process of its own, records both and ends by TerminateProcess, the way a kill ends a
// process on Windows (no code of its own runs, no handle is closed by it).
TEST(ChildProcessDeathTest, AChildAndWhatItStartedEndWithTheKilledProcessThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test_support::TempFolder folder;
  const std::string record = folder.str("processes");
  EXPECT_EXIT(
      {
        auto child = ChildProcess::spawn({kShell, "/d", "/c", "ping -n 30 127.0.0.1 >NUL"},
                                         current_environment());
        // Until cmd.exe has started ping (bounded: the parent finds the record short).
        std::vector<ProcessInfo> started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.empty() && std::chrono::steady_clock::now() < deadline) {
          started = list_descendants(child->pid());
        }
        started.insert(started.begin(), {child->pid(), "cmd.exe"});
        std::ofstream out(record);
        for (const ProcessInfo& p : started) {
          HANDLE h =
              OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(p.pid));
          out << p.pid << ' ' << (h ? started_at(h) : 0) << '\n';
          if (h) CloseHandle(h);
        }
        out.close();
        TerminateProcess(GetCurrentProcess(), 9);
      },
      ::testing::ExitedWithCode(9), "");
  std::vector<Recorded> processes;
  std::ifstream in(record);
  for (Recorded r; in >> r.pid >> r.created;) processes.push_back(r);
  ASSERT_GE(processes.size(), 2u) << "the child and the process it started";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const Recorded& p : processes) {
    ASSERT_NE(p.created, 0u);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    EXPECT_TRUE(ends_within(p, std::max(left, std::chrono::milliseconds(0))))
        << "process " << p.pid << " outlived the process that started it";
  }
}

// Leaves `value` in the stack below the caller's frame, where the uninitialised locals of the
// calls it makes next find it.
[[gnu::noinline]] void fill_stack_below(std::uintptr_t value) {
  volatile std::uintptr_t words[8192];
  for (auto& word : words) word = value;
}

// Wine runs a Linux program by fork and exec and gives no handle for it, leaving the thread
// handle and ids as whatever its stack held: once that was this program's standard output, which
// closing the child then closed. The stack is filled with a handle of this program first, so that
// the stale "thread handle" is that one. Such a child has no id, closes no handle of this
// program, and has no descendants to list.
TEST(ChildProcess, ALinuxProgramUnderWineHasNoIdAndClosesNoHandleOfThisProcess) {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    GTEST_SKIP() << "only Wine starts a Linux program from a Windows one";
  }
  const HANDLE ours = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ours, nullptr);
  fill_stack_below(reinterpret_cast<std::uintptr_t>(ours));
  auto child = ChildProcess::spawn({"Z:\\bin\\true"}, current_environment());
  EXPECT_EQ(child->pid(), 0);
  child.reset();
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(ours, &flags)) << "the child closed a handle of this program";
  CloseHandle(ours);
  EXPECT_TRUE(list_descendants(0).empty());
}

TEST(ChildProcess, ProgramsThatCannotRunAreReportedWithTheReason) {
  try {
    ChildProcess::spawn({"C:\\nonexistent\\vlf-launcher.exe"}, current_environment());
    ADD_FAILURE() << "started";
  } catch (const ProcessError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("cannot start C:\\nonexistent\\vlf-launcher.exe"));
  }
}

TEST(ChildProcess, PosixOnly) {
  GTEST_SKIP() << "descriptor inheritance through /proc, process groups and the parent-death "
                  "signal are POSIX by nature; Windows children inherit only the handles listed "
                  "for them (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), and a kill-on-close job stands "
                  "in for the parent-death signal (tested above)";
}

#else

TEST(ChildProcess, MergesOutputPassesExactlyTheGivenEnvironmentAndReportsTheStatus) {
  auto child =
      ChildProcess::spawn({"/bin/sh", "-c",
                           "echo \"out $ONLY ${HOME:-nohome}\"; read x || echo eof; echo err >&2; "
                           "exit 3"},
                          {"ONLY=given"});
  EXPECT_EQ(read_all(*child), "out given nohome\neof\nerr\n");
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(0)), 3);  // waiting again is harmless
}

TEST(ChildProcess, SignalGivesTheNegatedSignalNumberAndWaitForTimesOut) {
  auto child = ChildProcess::spawn({"sleep", "30"}, current_environment());  // found in PATH
  EXPECT_EQ(child->wait_for(std::chrono::milliseconds(20)), std::nullopt);
  EXPECT_TRUE(process_exists(child->pid()));
  EXPECT_EQ(kill_process(child->pid()), KillOutcome::kKilled);
  EXPECT_EQ(child->wait(), -SIGKILL);
  EXPECT_FALSE(process_exists(child->pid()));
  EXPECT_EQ(kill_process(child->pid()), KillOutcome::kGone);
}

TEST(ChildProcess, ProgramsThatCannotRunAreReportedWithTheReason) {
  test_support::TempFolder dir;
  const std::string not_executable = dir.write("launcher.sh", "#!/bin/sh\n");
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"/nonexistent/vlf-launcher",
       "cannot start /nonexistent/vlf-launcher: No such file or directory"},
      {"no-such-program-in-path",
       "cannot start no-such-program-in-path: No such file or directory"},
      {not_executable, "cannot start " + not_executable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    try {
      ChildProcess::spawn({c.program}, current_environment());
      ADD_FAILURE() << c.program << " started";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// The child holds none of this process's descriptors but its three standard streams, whatever
// this process has open without close-on-exec (libraries open sockets and files that way).
// Descriptors are compared by what they refer to, not by number: right after exec the dynamic
// loader and the C library of the child briefly open files of their own.
TEST(ChildProcess, InheritsOnlyTheStandardStreams) {
  test_support::TempFolder folder;
  std::string file_path = (folder.path() / "left-open-XXXXXX").string();
  const int file = ::mkstemp(file_path.data());  // no O_CLOEXEC, on purpose
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  const std::string sock_target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(sock)).string();
  ASSERT_THAT(sock_target, HasSubstr("socket:"));

  auto child = ChildProcess::spawn({"sleep", "30"}, current_environment());
  std::vector<std::string> standard;
  std::vector<std::string> inherited;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    const std::string name = entry.path().filename();
    if (name == "0" || name == "1" || name == "2") standard.push_back(name);
    std::error_code gone;  // a loader's descriptor may close between listing and reading
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (!gone && (target == file_path || target == sock_target)) inherited.push_back(target);
  }
  std::sort(standard.begin(), standard.end());
  EXPECT_THAT(standard, ElementsAre("0", "1", "2"));
  EXPECT_THAT(inherited, ::testing::IsEmpty());
  kill_process(child->pid());
  child->wait();
  ::close(file);
  ::close(sock);
}

TEST(ChildProcess, LeadsItsOwnProcessGroup) {
  auto child = ChildProcess::spawn({"sleep", "30"}, current_environment());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  kill_process(child->pid());
  EXPECT_EQ(child->wait(), -SIGKILL);
}

// The parent-death signal: a child outlives nothing that started it. It is tied to the starting
// thread, which here ends at once, with SIGTERM blocked as an agent may have it: the child still
// gets SIGTERM.
TEST(ChildProcess, GetsSigtermWhenItsStarterEnds) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&child] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    child = ChildProcess::spawn({"sleep", "30"}, current_environment());
  }).join();
  // A bound, not a timing: without the signal the child would sleep its 30 s.
  EXPECT_EQ(child->wait_for(std::chrono::seconds(20)), -SIGTERM);
  if (process_exists(child->pid())) kill_process(child->pid());
}

TEST(ProcessTree, ListsDescendantsAtEveryDepthAndKillingThemLeavesTheParent) {
  auto launcher = ChildProcess::spawn(
      {"/bin/sh", "-c", "sleep 30 & /bin/sh -c 'sleep 30 & echo ready; wait' & wait"},
      current_environment());
  read_until(*launcher, "ready\n");
  // A background child is named "sh" from its fork until it has exec'd "sleep", which may be
  // after "ready" was written: look again until every sleep has started (bounded).
  std::vector<ProcessInfo> descendants;
  std::vector<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    descendants = list_descendants(launcher->pid());
    names.clear();
    for (const auto& d : descendants) names.push_back(d.name);
    std::sort(names.begin(), names.end());
  } while (names != std::vector<std::string>{"sh", "sleep", "sleep"} &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(names, ElementsAre("sh", "sleep", "sleep"));
  for (const auto& d : descendants) EXPECT_EQ(kill_process(d.pid), KillOutcome::kKilled);
  EXPECT_EQ(launcher->wait(), 0);  // its children gone, the launcher ends by itself
  EXPECT_TRUE(list_descendants(launcher->pid()).empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace platform
