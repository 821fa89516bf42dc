// Test helpers for folders deeper than Windows' MAX_PATH (260 characters): a path of a chosen
// length, and its removal through the platform's listing (std::filesystem::remove_all on
// MinGW-w64 lists another folder for such a path, and so removes nothing of it, or worse).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folder_listing.h"

namespace test_support {

// Longer than MAX_PATH with room to spare, and longer than a single element may be.
inline constexpr std::size_t kLongPathLength = 400;

// A folder below `start` whose absolute path has exactly `length` characters (in the platform's
// path units), of elements of at most 101 characters.
inline std::filesystem::path path_of_length(const std::filesystem::path& start,
                                            std::size_t length) {
  std::filesystem::path path = std::filesystem::absolute(start);
  while (length - path.native().size() > 102) path /= std::string(100, 'd');
  const std::size_t rest = length - path.native().size();
  EXPECT_GE(rest, 2u) << "start is too long for " << length;
  return path / std::string(rest - 1, 'e');
}

// Removes `path` and everything below it, links not followed; what cannot be removed stays.
inline void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    std::vector<std::filesystem::path> below;
    try {
      platform::FolderListing listing(path);
      while (const std::optional<platform::ListedEntry> entry = listing.next()) {
        below.push_back(entry->path);
      }
    } catch (const std::filesystem::filesystem_error&) {
    }
    for (const auto& entry : below) remove_tree(entry);
  }
  std::filesystem::remove(path, ec);
}

}  // namespace test_support
