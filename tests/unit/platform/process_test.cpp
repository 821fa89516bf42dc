#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>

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

// Reads until `marker` has arrived; the child keeps running.
std::string read_until(ChildProcess& child, const std::string& marker) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && child.read_output(&c, 1) == 1) out += c;
  return out;
}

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

TEST(ChildProcess, MissingProgramCannotBeStarted) {
  try {
    ChildProcess::spawn({"/nonexistent/vlf-launcher"}, {});
    FAIL() << "started";
  } catch (const ProcessError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/vlf-launcher"));
  }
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

}  // namespace
}  // namespace platform
