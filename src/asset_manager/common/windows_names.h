// Names that Windows cannot hold safely: device names, names that the Win32 layer changes on the
// way to the disk (a trailing dot or space dropped), alternate data streams, forbidden characters,
// and local paths that only differ in case (one file on a case-insensitive volume). Pure
// functions, compiled and tested on every platform; only the Windows build applies them, where
// files are written. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_manager/common/index.h"

namespace asset_manager {

// Problems reported for one index before the rest are left out: the message stays readable and
// a hostile index with a million bad names costs no more than one with a few.
inline constexpr std::size_t kMaxWindowsEntryProblems = 20;

// Why Windows cannot hold `element` as the name of one file or folder ("is the reserved device
// name CON", "ends with a dot", ...), or nothing when it can. The empty name and "." / ".." are
// navigation, not names, and give nothing: is_safe_local_path judges those.
std::optional<std::string> windows_name_problem(std::string_view element);

// The first element of `local_path` ("/" between elements; a "\" is part of a name, which
// Windows forbids) that windows_name_problem refuses, with its reason ("\"CON.txt\" is the
// reserved device name CON"), or nothing.
std::optional<std::string> windows_path_problem(std::string_view local_path);

// `local_path` as Windows compares names: elements split at "/", empty and "." elements
// dropped, joined by '\0' (a byte no safe local path holds), letters folded to lower case. The
// folding keeps the byte length and covers ASCII, Latin-1, Latin Extended-A and the basic Greek
// and Cyrillic letters; letters of other scripts compare exactly, so a collision made of those
// is not found here.
std::string windows_path_key(std::string_view local_path);

// Two entries (positions in the list) that would land on one file or on a file and a folder of
// one name on Windows, though their paths differ: "A/x" and "a/x", or the file "A" and the file
// "a/x". Paths that share a folder and end in different names ("A/x" and "a/y") do not collide,
// nor do exact repeats of one path (the later entry wins, as everywhere).
struct WindowsCollision {
  std::size_t first = 0;   // the entry met first in list order
  std::size_t second = 0;  // the entry that collides with it
  bool folder = false;     // `first` is a file whose name is a folder of `second`, or the reverse
};

// Every collision, at most `limit` of them, in the order of their second entry. One pass over
// the sorted keys: O(n log n) time, one folded copy of each path in memory.
std::vector<WindowsCollision> find_windows_collisions(const std::vector<IndexEntry>& entries,
                                                      std::size_t limit = kMaxWindowsEntryProblems);

// One entry that Windows cannot hold, with the reason as a whole sentence naming the entry.
struct WindowsEntryProblem {
  std::size_t entry = 0;
  std::string message;
};

// The name problems of each entry, then the collisions, at most `limit` in all.
std::vector<WindowsEntryProblem> windows_entry_problems(
    const std::vector<IndexEntry>& entries, std::size_t limit = kMaxWindowsEntryProblems);

// Throws utils::record::ValidationError shaped as the index loader's own refusals
// ({"entries": {"<position>": {"local_path": [message]}}}) when windows_entry_problems finds any.
void refuse_entries_windows_cannot_hold(const std::vector<IndexEntry>& entries);

}  // namespace asset_manager
