// What every fuzz target shares: quiet logging (a target logs at every malformed input, which
// would drown the fuzzer's own output and slow it down) and a fixed split of one input into parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Turns every logger off. Call once, from LLVMFuzzerInitialize.
void silence_logs();

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each NUL byte into at most `max_parts` parts (the last keeps any further NULs),
// so that one input can carry several texts: a frame and the tool's answer, a pattern and a name.
// Missing parts are empty. The dictionaries and seeds use the same separator.
std::vector<std::string_view> split_parts(std::string_view input, std::size_t max_parts);

// A fresh folder `name`-<pid> below the temporary folder holding the given files (relative paths,
// each with one byte), for the targets that match patterns against a tree. It is removed when the
// target exits (not when a crash or a signal ends it).
std::filesystem::path make_tree(const std::string& name, std::initializer_list<const char*> files);

}  // namespace fuzz
