// The descendants of a process in a table of processes, for systems whose table gives each
// process only the id of the parent it had when it started (Windows): process ids are reused, so
// a parent id may name a later process that had nothing to do with it. Pure function; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform {

struct ProcessRecord {
  int pid = 0;
  int parent = 0;  // as recorded when the process started; may name a reused id since
  std::string name;
  // When the process started, in any one unit that grows with time; nothing when unknown
  // (the process could not be asked).
  std::optional<std::uint64_t> created;
};

// Every descendant of `root` at any depth, parents before their children. A process counts as
// a child of its recorded parent only when both start times are known and the child did not
// start before the parent (otherwise the parent id is stale: its process ended and the id went
// to a newer one). Each process is listed once, never the root itself.
std::vector<ProcessInfo> descendants_in(const std::vector<ProcessRecord>& table, int root);

}  // namespace platform
