// ConsoleProgress: the progress of one download on standard error, for a person. On a terminal it
// is one line redrawn in place (versions finished of all, files fetched of all that the versions
// need, a bar, the rate, the version at hand), erased when the download ends. Elsewhere it is
// one plain line as each version starts and ends ("Downloading Lib 1.0", "Downloaded Lib 1.0 (2
// files)"), which reads well in a log file.
//
// Thread-safety: as its base, one report per download; the callbacks come from the thread that
// runs the download, which is the only writer of the stream while the download lasts.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "asset_manager/client/progress_report.h"
#include "assets_cli/live_line.h"

namespace assets_cli {

class ConsoleProgress : public asset_manager::DownloadProgressReport {
 public:
  ConsoleProgress(std::ostream& err, ProgressStyle style)
      : err_(err), style_(style), line_(err, style) {}
  // The live line is erased (by its own end), so that what comes next (the result, an error
  // line) starts clean.
  ~ConsoleProgress() override = default;

  void on_start(const std::vector<asset_manager::Version>& versions) override;
  void on_start_download_version(const asset_manager::Version& version) override;
  void on_start_download_files(std::size_t file_count) override;
  void on_file_downloaded(const std::string& local_path) override;
  void on_end_download_version(const asset_manager::Version& version) override;

  // Erases the live line if one is shown; a later callback draws it again.
  void clear() { line_.clear(); }

 private:
  using Clock = LiveLine::Clock;

  // Redraws the live line; with `force` false at most every redraw interval.
  void draw(bool force);
  std::string live_line() const;
  void plain_line(const std::string& text);

  std::ostream& err_;
  ProgressStyle style_;
  std::size_t versions_total_ = 0;
  std::size_t versions_done_ = 0;
  // Printable: the version being prepared, then the one asked for while the files travel.
  std::string current_{};
  std::string current_asset_{};
  // Files each asset's version fetches, by asset name (unique within one download).
  std::map<std::string, std::size_t> files_by_asset_{};
  std::size_t files_total_ = 0;
  std::size_t files_done_ = 0;
  Clock::time_point started_{};
  LiveLine line_;  // used only when style_.live
};

}  // namespace assets_cli
