// How nuv-assets writes a command's result on standard output: an aligned table or "key: value"
// lines for people, one line of JSON per result with --json, or raw bytes. Texts that come from
// the server are made printable (no control characters) before they reach a terminal. Output
// objects are used by the main thread only; the render functions are pure.
#pragma once

#include <ios>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace assets_cli {

// Invariant: every row has as many cells as there are columns.
struct Table {
  std::vector<std::string> columns{};
  std::vector<std::vector<std::string>> rows{};
};

// A record as "key: value" lines, in this order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// `text` with every control character (C0, DEL, and the C1 range of UTF-8) replaced by "?", so
// that a cell or a message stays on its line and cannot drive the terminal.
std::string printable(std::string_view text);

// The columns padded to their widest cell (counted in code points) and two blanks apart; the
// last column is not padded. The header line comes first, also for an empty table.
std::string render_table(const Table& table);
// "key: value" lines.
std::string render_fields(const Fields& fields);

class Output {
 public:
  Output(std::ostream& out, bool json) : out_(out), json_(json) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // True when results go out as JSON (--json).
  bool json() const { return json_; }
  // Text exactly as given (rendered tables, JSON lines, a file's bytes).
  void write(std::string_view text) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

 private:
  std::ostream& out_;
  bool json_;
};

}  // namespace assets_cli
