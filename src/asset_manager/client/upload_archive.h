// The upload archive of the authoring operations: a gzip-compressed pax tar of files of an asset
// folder, written into the folder's .vam folder and deleted when the upload is over. No shared
// state; one archive is built and used by one thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/safe_folder.h"

namespace asset_manager {

// An archive file on disk that is removed when this object ends, whatever happened in between:
// the archive never outlives the operation that uploads it.
class UploadArchive {
 public:
  // Writes the archive into the open .vam folder `vam` under the name upload_archive_path gives
  // for `folder` (a temporary file renamed over that name, so a link there is replaced, never
  // written through), with one member per local path of `members`, in that order, each read
  // from `folder` and named by its local path ("/" between elements). A regular file is stored with
  // its size, mode and modification time; a symbolic link as a link, never followed. Throws
  // AssetManagerException naming the member when one is missing, unsafe (leading outside `folder`),
  // neither a file nor a link, or changes while it is read, and when the archive cannot be written;
  // the partial archive is removed.
  UploadArchive(const platform::SafeFolder& vam, const std::filesystem::path& folder,
                const std::vector<std::string>& members);
  ~UploadArchive();
  UploadArchive(const UploadArchive&) = delete;
  UploadArchive& operator=(const UploadArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  platform::SafeFolder vam_;
  std::string name_;
  std::filesystem::path path_;
};

// Where the upload archive of an asset folder goes: .vam/<folder name>.tar.gz inside it.
std::filesystem::path upload_archive_path(const std::filesystem::path& asset_dir);

}  // namespace asset_manager
