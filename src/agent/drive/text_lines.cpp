#include "agent/drive/text_lines.h"

#include <cstdint>

namespace agent::drive {
namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 with `consumed` set to the length of the
// maximal subpart that must be replaced.
std::size_t valid_sequence(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<std::uint8_t>(bytes[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes[i + k]);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    if (const std::size_t n = valid_sequence(bytes, i, consumed)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

void LineSplitter::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\n' || c == '\r') {
      after_cr_ = c == '\r';
      emit();
      continue;
    }
    pending_ += c;
    if (pending_.size() >= max_line_) emit_piece();
  }
}

void LineSplitter::emit_piece() {
  // Cut before a UTF-8 sequence that is not complete yet, so the piece and its successor decode.
  std::size_t lead = pending_.size() - 1;
  while (lead > 0 && pending_.size() - lead < 4 &&
         (static_cast<std::uint8_t>(pending_[lead]) & 0xC0) == 0x80) {
    --lead;
  }
  const auto b = static_cast<std::uint8_t>(pending_[lead]);
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  const std::size_t cut = lead > 0 && pending_.size() - lead < need ? lead : pending_.size();
  sink_(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit();
  after_cr_ = false;
}

void LineSplitter::emit() {
  sink_(pending_);
  pending_.clear();
}

}  // namespace agent::drive
