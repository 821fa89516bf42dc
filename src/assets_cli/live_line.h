// LiveLine: one line of progress on a terminal, redrawn in place and erased when the work ends.
// Each redraw goes back to the line's start, writes the text cut one column short of the width (a
// line that fills the last column wraps on some terminals) and erases whatever a longer line left
// behind. Redraws that are not forced are throttled, so that thousands of small steps cost
// nothing. Shared by every command that shows progress; the helpers below are pure.
//
// Thread-safety: none. The thread that runs the command owns the stream while a line lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace assets_cli {

// Often enough to look alive, rarely enough that a redraw per small step costs nothing.
inline constexpr std::chrono::milliseconds kRedrawInterval{100};

struct ProgressStyle {
  bool live = false;  // redraw one line in place (a terminal); else plain lines or nothing
  int columns = 80;   // the live line stays narrower than this, so it never wraps
  std::chrono::milliseconds redraw_interval = kRedrawInterval;  // between unforced redraws
};

class LiveLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Uses the style's width and redraw interval.
  LiveLine(std::ostream& err, const ProgressStyle& style) : err_(err), style_(style) {}
  // Erases the line, so that what comes next (a result, an error line) starts clean.
  ~LiveLine() { clear(); }
  LiveLine(const LiveLine&) = delete;
  LiveLine& operator=(const LiveLine&) = delete;

  // Shows the text that `text` gives. Unless `force`, nothing happens (and `text` is not asked)
  // within the redraw interval of the last redraw.
  void draw(bool force, const std::function<std::string()>& text);
  // Erases the line if one is shown; the next draw shows it again.
  void clear();
  bool shown() const { return shown_; }

 private:
  std::ostream& err_;
  ProgressStyle style_;
  Clock::time_point drawn_at_{};
  bool shown_ = false;
};

// "[####................]": `done` of `total` in a bar of fixed width; full when `total` is 0.
std::string progress_bar(std::uint64_t done, std::uint64_t total);

// A non-negative `value` with one decimal, rounded down ("12.3"): plenty for a rate that changes
// as it is read.
std::string one_decimal(double value);

// At most `limit` code points of UTF-8 `text`, cut before a code point's first byte.
std::string cut_to_columns(const std::string& text, std::size_t limit);

}  // namespace assets_cli
