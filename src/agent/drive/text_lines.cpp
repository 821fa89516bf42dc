#include "agent/drive/text_lines.h"

#include <cstdint>

#include "utils/utf8.h"

namespace agent::drive {

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // One U+FFFD per maximal ill-formed subpart, as Python's "replace" error handler does.
    const auto c = utils::utf8::decode(bytes, i);
    out.append(c.valid ? bytes.substr(i, c.length) : "\xEF\xBF\xBD");
    i += c.length;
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
  while (lead > 0 && pending_.size() - lead < 4 && utils::utf8::is_continuation(pending_[lead])) {
    --lead;
  }
  const std::size_t need = utils::utf8::announced_length(static_cast<std::uint8_t>(pending_[lead]));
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
