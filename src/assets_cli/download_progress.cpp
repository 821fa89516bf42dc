#include "assets_cli/download_progress.h"

#include <algorithm>

#include "assets_cli/output.h"

namespace assets_cli {
namespace {

using asset_manager::Version;

std::string version_text(const Version& version) {
  return printable(version.asset.name + " " + version.name);
}

}  // namespace

void ConsoleProgress::on_start(const std::vector<Version>& versions) {
  DownloadProgressReport::on_start(versions);
  versions_total_ = versions.size();
  started_ = Clock::now();
}

void ConsoleProgress::on_start_download_version(const Version& version) {
  DownloadProgressReport::on_start_download_version(version);
  current_ = version_text(version);
  current_asset_ = version.asset.name;
  if (style_.live) {
    draw(true);
  } else {
    plain_line("Downloading " + current_);
  }
}

void ConsoleProgress::on_start_download_files(std::size_t file_count) {
  DownloadProgressReport::on_start_download_files(file_count);
  files_by_asset_[current_asset_] = file_count;
  files_total_ += file_count;
  // Every version is prepared: the files of all of them travel together from here on, so the line
  // names the version that was asked for.
  if (files_by_asset_.size() == versions_total_ && !versions_to_download().empty()) {
    current_ = version_text(versions_to_download().front());
  }
  if (style_.live) draw(true);
}

void ConsoleProgress::on_file_downloaded(const std::string& local_path) {
  DownloadProgressReport::on_file_downloaded(local_path);
  ++files_done_;
  if (style_.live) draw(files_done_ == files_total_);
}

void ConsoleProgress::on_end_download_version(const Version& version) {
  DownloadProgressReport::on_end_download_version(version);
  ++versions_done_;
  if (style_.live) {
    draw(true);
    return;
  }
  const std::size_t files = files_by_asset_[version.asset.name];
  plain_line("Downloaded " + version_text(version) + " (" + std::to_string(files) +
             (files == 1 ? " file)" : " files)"));
}

void ConsoleProgress::draw(bool force) {
  line_.draw(force, [this] { return live_line(); });
}

std::string ConsoleProgress::live_line() const {
  std::string line = "versions " + std::to_string(versions_done_) + "/" +
                     std::to_string(versions_total_) + "  files " + std::to_string(files_done_) +
                     "/" + std::to_string(files_total_) + " " +
                     progress_bar(files_done_, files_total_);
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  if (files_done_ > 0 && seconds > 0) {
    line += "  " + one_decimal(static_cast<double>(files_done_) / seconds) + " files/s";
  }
  return line + "  " + current_;
}

void ConsoleProgress::plain_line(const std::string& text) { err_ << text << '\n' << std::flush; }

}  // namespace assets_cli
