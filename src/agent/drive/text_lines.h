// Text helpers of the drive: UTF-8 repair and the line splitter that turns the test tool's raw
// console output into bounded lines. Pure functions and a plain value type: not synchronised.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace agent::drive {

// `bytes` with each maximal invalid UTF-8 subsequence replaced by U+FFFD (the usual decoder
// practice), so "\xe2\x82" gives one replacement and "\xff\xfe" two.
std::string replace_invalid_utf8(std::string_view bytes);

// Splits a byte stream into lines at "\n", "\r\n" and a lone "\r" (text-mode line ends). A line
// longer than `max_line` bytes is handed on in pieces of at most that size, so memory stays
// bounded whatever the stream holds. Lines are handed on without their line end.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  LineSplitter(std::size_t max_line, Sink sink) : max_line_(max_line), sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // Hands on the last line when the stream ended without a line end.
  void finish();

 private:
  void emit();
  void emit_piece();

  std::size_t max_line_;
  Sink sink_;
  std::string pending_;
  bool after_cr_ = false;  // the previous byte was "\r": a following "\n" belongs to it
};

}  // namespace agent::drive
