// DownloadProgressReport: receives the progress of one download as a fixed series of callbacks,
// counts the fetched files and logs the start and end of each version. Callers may derive from it
// to show progress their own way; an override calls the base so the counters stay right.
//
// Thread-safety: one report serves one download. Its callbacks come from the thread that runs the
// download; the counters are atomic so another thread may read get_percent_complete meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "asset_manager/common/records.h"

namespace asset_manager {

class DownloadProgressReport {
 public:
  DownloadProgressReport() = default;
  virtual ~DownloadProgressReport() = default;
  DownloadProgressReport(const DownloadProgressReport&) = delete;
  DownloadProgressReport& operator=(const DownloadProgressReport&) = delete;

  // The chosen version first, then its dependencies; before any version starts.
  virtual void on_start(const std::vector<Version>& versions);
  virtual void on_start_download_version(const Version& version);
  // The files that this version will fetch (missing or differing ones; may be 0). Resets both
  // counters: the versions of one download share them.
  virtual void on_start_download_files(std::size_t file_count);
  // A file written in full, by its local path ("/" form).
  virtual void on_file_downloaded(const std::string& local_path);
  virtual void on_end_download_version(const Version& version);

  // files_downloaded / total_file_count * 100, unrounded; 0.0 while the total is 0.
  double get_percent_complete() const;

  const std::vector<Version>& versions_to_download() const { return versions_to_download_; }
  std::size_t total_file_count() const { return total_file_count_.load(); }
  std::size_t files_downloaded() const { return files_downloaded_.load(); }

 private:
  std::vector<Version> versions_to_download_;
  std::atomic<std::size_t> total_file_count_{0};
  std::atomic<std::size_t> files_downloaded_{0};
};

}  // namespace asset_manager
