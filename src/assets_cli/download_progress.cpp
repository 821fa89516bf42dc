#include "assets_cli/download_progress.h"

#include <algorithm>

#include "assets_cli/output.h"

namespace assets_cli {
namespace {

using asset_manager::Version;
using namespace std::chrono_literals;

// Often enough to look alive, rarely enough that thousands of small files cost nothing.
constexpr auto kRedrawInterval = 100ms;
constexpr std::size_t kBarWidth = 20;
// "Erase to the end of the line" (ANSI), written after each redrawn line so that a shorter line
// leaves nothing of a longer one behind.
constexpr const char* kEraseToEnd = "\x1b[K";

std::string version_text(const Version& version) {
  return printable(version.asset.name + " " + version.name);
}

std::string bar(std::size_t done, std::size_t total) {
  const std::size_t filled = total == 0 ? kBarWidth : std::min(kBarWidth, done * kBarWidth / total);
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

// At most `limit` code points of `text` (UTF-8), cut on a code point's first byte.
std::string cut_to_columns(const std::string& text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool first_byte = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (first_byte && points++ == limit) return text.substr(0, i);
  }
  return text;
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

void ConsoleProgress::clear() {
  if (!shown_) return;
  err_ << '\r' << kEraseToEnd << std::flush;
  shown_ = false;
}

void ConsoleProgress::draw(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && shown_ && now - drawn_at_ < kRedrawInterval) return;
  drawn_at_ = now;
  shown_ = true;
  err_ << '\r' << live_line() << kEraseToEnd << std::flush;
}

std::string ConsoleProgress::live_line() const {
  std::string line = "versions " + std::to_string(versions_done_) + "/" +
                     std::to_string(versions_total_) + "  files " + std::to_string(files_done_) +
                     "/" + std::to_string(files_total_) + " " + bar(files_done_, files_total_);
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  if (files_done_ > 0 && seconds > 0) {
    // One decimal is plenty for a rate that changes as it is read.
    const auto tenths = static_cast<long long>(static_cast<double>(files_done_) / seconds * 10);
    line += "  " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " files/s";
  }
  line += "  " + current_;
  // One column short of the width: a line that fills the last column wraps on some terminals.
  return cut_to_columns(line, static_cast<std::size_t>(std::max(style_.columns - 1, 1)));
}

void ConsoleProgress::plain_line(const std::string& text) { err_ << text << '\n' << std::flush; }

}  // namespace assets_cli
