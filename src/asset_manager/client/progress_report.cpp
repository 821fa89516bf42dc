#include "asset_manager/client/progress_report.h"

#include "asset_manager/client/service_log.h"

namespace asset_manager {

void DownloadProgressReport::on_start(const std::vector<Version>& versions) {
  versions_to_download_ = versions;
}

void DownloadProgressReport::on_start_download_version(const Version& version) {
  SPDLOG_LOGGER_INFO(service_logger(), "Downloading version {} of asset {}", version.name,
                     version.asset.name);
}

void DownloadProgressReport::on_start_download_files(std::size_t file_count) {
  total_file_count_ = file_count;
  files_downloaded_ = 0;
}

void DownloadProgressReport::on_file_downloaded(const std::string& local_path) {
  SPDLOG_LOGGER_DEBUG(service_logger(), "Downloaded {}", local_path);
  ++files_downloaded_;
}

void DownloadProgressReport::on_end_download_version(const Version& version) {
  SPDLOG_LOGGER_INFO(service_logger(), "Download complete for version {} of asset {}", version.name,
                     version.asset.name);
}

double DownloadProgressReport::get_percent_complete() const {
  const std::size_t total = total_file_count_.load();
  if (total == 0) return 0.0;
  return static_cast<double>(files_downloaded_.load()) / static_cast<double>(total) * 100;
}

}  // namespace asset_manager
