// The content hash of listed files and two path helpers. The functions keep no state and are safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

// Hash of a text from 0 to 2^25 - 1: 31 * value + code point for each ASCII character, a
// newline counted as "\r\n" and characters beyond ASCII skipped, so a text hashes the same
// whatever line ends it was stored with. `s` is UTF-8.
std::int64_t calculateCRC(std::string_view s);

// (folder part, file name) of a path, split at its last separator. The folder part loses its
// trailing separators; when the path ends with a separator, the file name is the last element
// of the folder part instead.
std::pair<std::string, std::string> fileNameFromPath(std::string_view path);

// A relative path with "/" between its elements.
std::string toForwardSlash(std::string_view fileName);

}  // namespace agent
