// FileDownloader: fetches the content of a version's files from the server's file area
// (base URL + "/assets" + remote path). The ignore rules come through the asset manager's shared
// HTTP client; a version's files come in parallel over one libcurl multi handle per call, each
// body streamed to its file and hashed as it arrives.
//
// Thread-safety: download_files runs its transfers on the calling thread and blocks it; a
// Cancellation given to it may be triggered from any other thread. One call at a time per
// FileDownloader is not required: calls share nothing but the read-only configuration.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "asset_manager/client/cancellation.h"
#include "asset_manager/client/config.h"
#include "asset_manager/client/progress_report.h"
#include "asset_manager/common/index.h"
#include "platform/safe_folder.h"
#include "utils/http.h"

namespace asset_manager {

// The entries of one version and the folder they go into. `folder`, when given, is that folder
// already opened by its writer; else the folder at `target` is opened (and created).
struct FileBatch {
  std::vector<IndexEntry> entries{};
  std::filesystem::path target{};
  const platform::SafeFolder* folder = nullptr;
};

// Why a file did not arrive intact.
enum class FileFailureKind {
  kStatus,        // answered with a status of 300 or above and no redirect that was followed
  kRedirect,      // redirected to another origin, or more than kMaxRedirects times
  kSize,          // the body was longer or shorter than the entry's size
  kChecksum,      // the body had the entry's size but not its checksum
  kRefusedPath,   // the local path leads outside its folder
  kUnsafeWrite,   // the file's place is reached through a link (platform::UnsafeWriteError)
  kFolderInPlace  // a folder that holds files is where the file belongs
};

// What did not arrive intact, per batch.
struct FileFailure {
  std::string local_path{};
  FileFailureKind kind = FileFailureKind::kStatus;
  std::string reason{};  // e.g. "status code: 404", "checksum differs", "refused local path"
};
using BatchFailures = std::vector<std::vector<FileFailure>>;

class FileDownloader {
 public:
  FileDownloader(const AssetManagerConfig& config, utils::http::HttpClient& http);

  // base URL + "/assets".
  std::string assets_url() const;

  // The raw bytes of the index's ".vamignore" entry, through the shared client with the REST
  // time-out. AssetManagerException when the index has no such entry; the HTTP client's errors
  // (StatusError for 400 and above) otherwise. Given up within about a second once `stop` says
  // so (utils::http::HttpError); `stop` must not throw.
  std::string get_ignore_rules(const Index& index, const std::function<bool()>& stop = {});

  // Fetches every entry of every batch, all batches at once, at most max_connections transfers
  // in flight per batch (over HTTP/1.1 connections or HTTP/2 streams alike); each request may
  // take download_timeout from its issue (queue time included) to its last byte. No
  // Authorization header is sent. Each body goes to a temporary file beside its final name,
  // hashed as it arrives, and is renamed over the final name only with its entry's size and
  // checksum; reading stops one byte past the entry's size. So a failed, cut, long, cancelled or
  // killed transfer leaves the old file (or none) under the final name. A file answered with a
  // status of 400 or above, whose local path leads outside its folder or through a link, or
  // whose place is held by a folder with files, is logged and not written; a tree of empty
  // folders in its place is removed. A file whose size or checksum differs is fetched once more.
  // Gives what still failed, per batch. Throws utils::http::TimeoutError / ConnectError for a
  // transfer that times out or breaks (the other transfers are stopped),
  // std::filesystem::filesystem_error when a file or folder cannot be written, and
  // DownloadCancelledError.
  BatchFailures download_batches(std::vector<FileBatch> batches, DownloadProgressReport& report,
                                 Cancellation* cancellation = nullptr);

  // One batch; reports on_start_download_files with the number of entries first.
  std::vector<FileFailure> download_files(const std::vector<IndexEntry>& entries,
                                          const std::filesystem::path& target,
                                          DownloadProgressReport& report,
                                          Cancellation* cancellation = nullptr);

 private:
  const AssetManagerConfig& config_;
  utils::http::HttpClient& http_;
};

// A remote path (plain text) as a URL path: every byte but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and "/" percent-encoded, so that a server decoding the path once gets
// exactly the index's text back ("#", "?", "%", "+", ";", spaces and non-ASCII included).
std::string remote_path_url(std::string_view remote_path);

}  // namespace asset_manager
