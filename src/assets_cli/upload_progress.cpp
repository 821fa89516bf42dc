#include "assets_cli/upload_progress.h"

#include <array>
#include <chrono>

#include "assets_cli/output.h"

namespace assets_cli {

void UploadProgress::on_bytes(std::uint64_t sent, std::uint64_t total) {
  if (sent == 0 && total == 0) return;  // nothing is known yet
  const Clock::time_point now = Clock::now();
  const bool restarted = sent < sent_ || !line_.shown();
  if (restarted) started_ = now;
  sent_ = sent;
  total_ = total;
  const bool waiting = total != 0 && sent == total;
  // A new phase is shown at once; within one, redraws are throttled.
  const bool force = restarted || waiting != waiting_;
  waiting_ = waiting;
  line_.draw(force, [&] {
    return upload_line(asset_name_, sent_, total_,
                       std::chrono::duration<double>(Clock::now() - started_).count());
  });
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return one_decimal(value) + " " + kUnits[unit];
}

std::string upload_line(const std::string& asset_name, std::uint64_t sent, std::uint64_t total,
                        double seconds) {
  const std::string name = printable(asset_name);
  if (total != 0 && sent >= total) {
    return "uploaded " + name + "  " + byte_size_text(total) + ", waiting for the asset manager";
  }
  std::string line = "uploading " + name + "  " + byte_size_text(sent);
  if (total != 0) line += "/" + byte_size_text(total) + " " + progress_bar(sent, total);
  if (sent > 0 && seconds > 0) {
    line += "  " + byte_size_text(static_cast<std::uint64_t>(static_cast<double>(sent) / seconds)) +
            "/s";
  }
  return line;
}

}  // namespace assets_cli
