#include "platform/process_tree.h"

#include <deque>
#include <map>
#include <set>

namespace platform {

std::vector<ProcessInfo> descendants_in(const std::vector<ProcessRecord>& table, int root) {
  std::multimap<int, const ProcessRecord*> children;
  std::map<int, const ProcessRecord*> by_pid;
  for (const ProcessRecord& record : table) {
    children.emplace(record.parent, &record);
    by_pid.emplace(record.pid, &record);
  }
  std::vector<ProcessInfo> out;
  const auto root_record = by_pid.find(root);
  if (root_record == by_pid.end()) return out;
  std::deque<const ProcessRecord*> queue{root_record->second};
  std::set<int> seen{root};
  while (!queue.empty()) {
    const ProcessRecord& parent = *queue.front();
    queue.pop_front();
    const auto [first, last] = children.equal_range(parent.pid);
    for (auto it = first; it != last; ++it) {
      const ProcessRecord& child = *it->second;
      if (!parent.created || !child.created || *child.created < *parent.created) continue;
      if (!seen.insert(child.pid).second) continue;
      out.push_back({child.pid, child.name});
      queue.push_back(&child);
    }
  }
  return out;
}

}  // namespace platform
