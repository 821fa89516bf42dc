// The local side of an asset folder that the download and authoring operations share: where an
// asset's folder is, its stored index, its hidden client folder, the helper suites it names, and
// AssetFolderWriter, through which every write into the folder goes: one writer per folder across
// processes, whole files written under a temporary name and renamed into place, never through a
// link. Plain functions over the file system; a writer belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "asset_manager/common/index.h"
#include "platform/safe_folder.h"
#include "utils/stop_check.h"

namespace asset_manager {

// Names inside .vam: the index the folder holds, the index of a download that has not finished
// (its presence means the folder's files are not one version's), and the writer lock.
inline constexpr std::string_view kIndexFileName = "index.json";
inline constexpr std::string_view kPendingIndexFileName = "pending-index.json";
inline constexpr std::string_view kLockFileName = "lock";

// An asset folder opened for writing, with its writer lock held for as long as this lives.
class AssetFolderWriter {
 public:
  // The folder at `asset_dir` (created with its parents when `create`), trusted as named; its
  // .vam folder made real and hidden when missing (a link under that name is replaced). Throws
  // AssetFolderBusyException naming the folder (and the holder's process id when known) when
  // another writer holds it, and AssetManagerException for a link where the folder or .vam
  // should be.
  static AssetFolderWriter open(const std::filesystem::path& asset_dir, bool create);
  // assets_dir / asset_name: the assets folder is trusted, every element of the name below it is
  // opened without following links (and created when `create`).
  static AssetFolderWriter open_in(const std::filesystem::path& assets_dir,
                                   const std::string& asset_name, bool create);

  const std::filesystem::path& path() const { return folder_.path(); }
  const platform::SafeFolder& folder() const { return folder_; }
  const platform::SafeFolder& vam() const { return vam_; }

  // Removes what a crash left of earlier writes (temporary files), anywhere in the folder;
  // links are not followed.
  void remove_stale_temporaries(const utils::StopCheck& stop = {}) const;

  // Writes `name` in `folder` whole: a temporary file filled by `fill`, flushed to the disk and
  // renamed over `name` (hidden first when `hidden`).
  static void write_whole(const platform::SafeFolder& folder, std::string_view name, bool hidden,
                          const std::function<void(std::ostream&)>& fill);

  // The index of a download under its pending name, then promoted over index.json once the
  // folder holds that version; `files_renamed` when the download renamed files into it, which
  // are then flushed to the disk first.
  void store_pending_index(const Index& index) const;
  void promote_pending_index(bool files_renamed) const;
  // Replaces index.json at once (authoring: the server has just stored what the folder holds).
  void store_index(const Index& index) const;

  // Deletes a local addition (local path) without following links; the folder that held it goes
  // too when that leaves it empty (only that folder).
  void delete_addition(const std::string& local_path) const;

  // A writer of folders already opened and locked (used by open and open_in).
  static AssetFolderWriter adopt(platform::SafeFolder folder, platform::SafeFolder vam,
                                 platform::FolderLock lock);

 private:
  AssetFolderWriter(platform::SafeFolder folder, platform::SafeFolder vam,
                    platform::FolderLock lock)
      : folder_(std::move(folder)), vam_(std::move(vam)), lock_(std::move(lock)) {}

  platform::SafeFolder folder_;
  platform::SafeFolder vam_;
  platform::FolderLock lock_;
};

// Whether .vam of the folder holds a download that has not finished; the version URL it names.
std::optional<std::string> unfinished_download(const std::filesystem::path& asset_dir);

// Throws UnfinishedDownloadException when the folder holds an unfinished download.
void require_finished_download(const std::filesystem::path& asset_dir);

// The elements of a local path ("/" between them, also "\" on Windows), empty and "." ones
// dropped. The path must have passed is_safe_local_path.
std::vector<std::string> path_elements(std::string_view local_path);

// The folder that holds `elements`' last one, reached from `root` without following links
// (created when `create`). Throws platform::UnsafeWriteError for a link or a file on the way.
platform::SafeFolder open_parent(const platform::SafeFolder& root,
                                 const std::vector<std::string>& elements, bool create);

// The folder's own name: the last element of its absolute, normalised path, so that "." and a
// trailing separator name the folder itself.
std::string folder_name(const std::filesystem::path& folder);

// assets_dir / asset_name, for a name that stays inside the assets folder (not empty, not ".",
// not absolute, no ".." element, no NUL; on Windows no element that windows_name_problem
// refuses); else AssetManagerException. Tests nothing on disk.
std::filesystem::path asset_folder_of(const std::filesystem::path& assets_dir,
                                      const std::string& asset_name);

// The asset's existing folder inside the assets folder; AssetManagerException "{} is not a
// directory" when there is none.
std::filesystem::path find_asset_dir(const std::filesystem::path& assets_dir,
                                     const std::string& asset_name);

// The index that the folder was last brought to (.vam/index.json). UnfinishedDownloadException
// when a download into it did not finish (its files are then not that version's);
// AssetManagerException "Invalid asset path: {}" without .vam, "No index found in path {}"
// without index.json, and with the loader's own text when the index cannot be read or is not a
// valid index.
Index load_local_index(const std::filesystem::path& asset_dir);

// The names of the assets that a VLF suite depends on: the last element of each enabled helper
// suite path of its SuiteInfo, first occurrence kept; none when the suite has no SuiteInfo.
std::vector<std::string> helper_suite_names(const std::filesystem::path& asset_dir);

}  // namespace asset_manager
