// UploadProgress: the bytes of one upload (create, save, save-publish) as they go out, for a person
// at a terminal: one line redrawn in place ("uploading Main  3.1 MiB/10.0 MiB [######......]
// 1.2 MiB/s"), then "waiting for the asset manager" once the last byte is out, erased when the
// upload ends. Only ever built for a terminal: a log has no use for byte counts.
//
// Thread-safety: none. The REST client calls on_bytes on the thread that runs the upload, which
// is the one that owns the stream while the upload lasts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "assets_cli/live_line.h"

namespace assets_cli {

class UploadProgress {
 public:
  // Draws on `err` in the style's width and pace (its `live` is not looked at).
  UploadProgress(std::string asset_name, std::ostream& err, const ProgressStyle& style)
      : asset_name_(std::move(asset_name)), line_(err, style) {}

  // The body's bytes sent so far of `total` (0 while the total is unknown). Nothing is drawn
  // before the first byte of a known body; a resend (a retry) starts the count and the rate over.
  void on_bytes(std::uint64_t sent, std::uint64_t total);

 private:
  using Clock = LiveLine::Clock;

  std::string asset_name_;
  std::uint64_t sent_ = 0;
  std::uint64_t total_ = 0;
  Clock::time_point started_{};
  bool waiting_ = false;  // the whole body is out: the answer is awaited
  LiveLine line_;
};

// "512 B", "1.5 KiB", "10.0 MiB", "2.3 GiB": binary units, one decimal, rounded down.
std::string byte_size_text(std::uint64_t bytes);

// The line for `sent` of `total` bytes after `seconds`: the asset (made printable), the sizes, a
// bar and the rate; only the bytes while the total is unknown; the waiting text once all is out.
std::string upload_line(const std::string& asset_name, std::uint64_t sent, std::uint64_t total,
                        double seconds);

}  // namespace assets_cli
