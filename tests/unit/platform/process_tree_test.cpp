#include "platform/process_tree.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::vector<int> pids(const std::vector<ProcessInfo>& found) {
  std::vector<int> out;
  for (const auto& p : found) out.push_back(p.pid);
  return out;
}

// A table as a Windows snapshot gives it: parent ids as recorded at each process's start, some of
// them naming an id that ended and went to a newer process since.
TEST(DescendantsIn, ChildrenMustStartAfterTheirParent) {
  const std::vector<ProcessRecord> table = {
      {.pid = 4, .parent = 0, .name = "System", .created = 1},
      {.pid = 100, .parent = 4, .name = "tool.bat", .created = 1000},
      {.pid = 101, .parent = 100, .name = "java.exe", .created = 1001},
      {.pid = 102, .parent = 101, .name = "helper.exe", .created = 1500},
      // Started by an earlier process that had id 100 and ended: not the tool's.
      {.pid = 55, .parent = 100, .name = "explorer.exe", .created = 900},
      {.pid = 56, .parent = 55, .name = "editor.exe", .created = 950},
      // Could not be asked for its start time (another user's): never taken.
      {.pid = 103, .parent = 101, .name = "service.exe", .created = std::nullopt},
      {.pid = 104, .parent = 103, .name = "child.exe", .created = 1600},
      // The same start time as its parent counts as started after it (coarse clocks).
      {.pid = 105, .parent = 102, .name = "same.exe", .created = 1500},
  };
  EXPECT_EQ(pids(descendants_in(table, 100)), (std::vector<int>{101, 102, 105}));
  EXPECT_EQ(descendants_in(table, 100).front().name, "java.exe");
  EXPECT_EQ(pids(descendants_in(table, 55)), (std::vector<int>{56}));
  EXPECT_TRUE(descendants_in(table, 999).empty());  // no such process
}

TEST(DescendantsIn, ParentLoopsAndSelfLinksEndTheWalk) {
  // Ids reused in a circle would otherwise walk forever or list the root as its own descendant.
  const std::vector<ProcessRecord> table = {
      {.pid = 0, .parent = 0, .name = "Idle", .created = 5},
      {.pid = 10, .parent = 11, .name = "a", .created = 5},
      {.pid = 11, .parent = 10, .name = "b", .created = 5},
  };
  EXPECT_EQ(pids(descendants_in(table, 10)), (std::vector<int>{11}));
  EXPECT_TRUE(descendants_in(table, 0).empty());
}

}  // namespace
}  // namespace platform
