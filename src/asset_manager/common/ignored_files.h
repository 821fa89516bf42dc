// What change detection needs of an asset's ignore rules: the files below a folder that they
// leave out. The rules themselves live with the client; this seam keeps the index free of them.
#pragma once

#include <filesystem>
#include <set>

namespace asset_manager {

class IgnoredFileFinder {
 public:
  virtual ~IgnoredFileFinder() = default;
  // Paths of the left-out entries below `folder`, each formed as `folder` + separator + the path
  // inside it. Implementations must be safe to call from any thread.
  virtual std::set<std::filesystem::path> get_ignored_files(
      const std::filesystem::path& folder) const = 0;
};

}  // namespace asset_manager
