#include "assets_cli/live_line.h"

#include <algorithm>

namespace assets_cli {
namespace {

constexpr std::uint64_t kBarWidth = 20;
// "Erase to the end of the line" (ANSI).
constexpr const char* kEraseToEnd = "\x1b[K";

}  // namespace

void LiveLine::draw(bool force, const std::function<std::string()>& text) {
  const Clock::time_point now = Clock::now();
  if (!force && shown_ && now - drawn_at_ < style_.redraw_interval) return;
  drawn_at_ = now;
  shown_ = true;
  const auto limit = static_cast<std::size_t>(std::max(style_.columns - 1, 1));
  err_ << '\r' << cut_to_columns(text(), limit) << kEraseToEnd << std::flush;
}

void LiveLine::clear() {
  if (!shown_) return;
  err_ << '\r' << kEraseToEnd << std::flush;
  shown_ = false;
}

std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  const std::uint64_t filled =
      total == 0 ? kBarWidth : std::min(kBarWidth, done * kBarWidth / total);
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
}

std::string one_decimal(double value) {
  const auto tenths = static_cast<long long>(std::max(value, 0.0) * 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string cut_to_columns(const std::string& text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool first_byte = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (first_byte && points++ == limit) return text.substr(0, i);
  }
  return text;
}

}  // namespace assets_cli
