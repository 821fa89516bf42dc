#include "assets_cli/output.h"

#include <algorithm>

namespace assets_cli {
namespace {

constexpr std::string_view kColumnGap = "  ";

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void append_row(std::string& out, const std::vector<std::string>& cells,
                const std::vector<std::size_t>& widths) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string cell = printable(cells[i]);
    out += cell;
    if (i + 1 == cells.size()) break;
    out.append(widths[i] - display_width(cell), ' ');
    out += kColumnGap;
  }
  out += '\n';
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are C1 controls: 0xC2 followed by 0x80..0x9F in UTF-8.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (c1) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string render_table(const Table& table) {
  std::vector<std::size_t> widths;
  for (const std::string& column : table.columns) widths.push_back(display_width(column));
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(printable(row[i])));
    }
  }
  std::string out;
  append_row(out, table.columns, widths);
  for (const auto& row : table.rows) append_row(out, row, widths);
  return out;
}

std::string render_fields(const Fields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) out += key + ": " + printable(value) + "\n";
  return out;
}

}  // namespace assets_cli
