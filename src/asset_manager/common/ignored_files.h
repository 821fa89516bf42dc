// What change detection needs of an asset's ignore rules: the files below a folder that they
// leave out. The rules themselves live with the client; this seam keeps the index free of them.
// Implementations must be safe to call from any thread.
#pragma once

#include <filesystem>
#include <set>

#include "utils/stop_check.h"

namespace asset_manager {

class IgnoredFileFinder {
 public:
  virtual ~IgnoredFileFinder() = default;

  // Paths of the left-out entries below `folder`, each formed as `folder` + separator + the path
  // inside it. `stop` is asked at least once a second of work; utils::StoppedError once it says
  // so.
  virtual std::set<std::filesystem::path> get_ignored_files(
      const std::filesystem::path& folder, const utils::StopCheck& stop = {}) const = 0;
};

}  // namespace asset_manager
