#include "utils/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "utils/utf8.h"

namespace utils {
namespace {

enum class Style { kWire, kCompact, kRecord };

template <typename Out>
void append_hex4(Out& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or returns
// U+FFFD and advances by one byte for an invalid sequence.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = utf8::decode(text, i);
  if (!c.valid) {
    ++i;
    return 0xFFFD;
  }
  i += c.length;
  return c.code_point;
}

// Where a writer puts its text: all of it up to `limit` bytes, and the size of the rest. When
// borrowing, long strings that need no escape are referred to instead of copied.
class Output {
 public:
  explicit Output(std::size_t limit, std::size_t borrow_from = 0)
      : limit_(limit), borrow_from_(borrow_from) {}

  Output& operator+=(char c) {
    if (text_.size() < limit_) text_ += c;
    ++size_;
    ++own_size_;
    return *this;
  }
  Output& operator+=(std::string_view piece) {
    if (text_.size() < limit_) text_.append(piece.substr(0, limit_ - text_.size()));
    size_ += piece.size();
    own_size_ += piece.size();
    return *this;
  }
  void append(std::size_t count, char c) {
    if (text_.size() < limit_) text_.append(std::min(count, limit_ - text_.size()), c);
    size_ += count;
    own_size_ += count;
  }

  // Whether a string of `size` bytes is one to borrow, should it need no escape.
  bool borrows(std::size_t size) const { return borrow_from_ != 0 && size >= borrow_from_; }
  void borrow(std::string_view text) {
    if (size_ + text.size() <= limit_) borrowed_.emplace_back(text_.size(), text);
    size_ += text.size();
  }

  TextStart take() { return {std::move(text_), size_}; }
  std::vector<std::pair<std::size_t, std::string_view>> take_borrowed() {
    return std::move(borrowed_);
  }
  void reserve(std::size_t bytes) { text_.reserve(std::min(bytes, limit_)); }
  // The bytes of the text that are stored or would be (everything but borrowed strings).
  std::size_t own_size() const { return own_size_; }

 private:
  std::size_t limit_;
  std::size_t borrow_from_;
  std::string text_;
  std::size_t size_ = 0;
  std::size_t own_size_ = 0;
  std::vector<std::pair<std::size_t, std::string_view>> borrowed_;
};

// Printable ASCII other than the quote and the backslash: written without an escape.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

template <typename Out>
void append_string(Out& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of characters written as they are go out in one piece (megabytes of base64 in a
    // screen reply or of script output).
    std::size_t run = i;
    while (run < text.size() && is_plain(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out += text.substr(i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::uint32_t cp = next_code_point(text, i);
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

// Recursive, but never deeper than kMaxJsonNesting levels: a deeper value is refused when its
// container at that level is reached.
template <typename Json>
class Writer {
 public:
  Writer(Style style, std::size_t limit, std::size_t borrow_from = 0)
      : style_(style), out_(limit, borrow_from) {}
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        break;
      case nlohmann::json::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(value.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(value.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        out_ += python_float_text(value.template get<double>());
        break;
      case nlohmann::json::value_t::string:
        write_string(value.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array:
        check_depth(depth);
        write_array(value, depth);
        break;
      case nlohmann::json::value_t::object:
        check_depth(depth);
        write_object(value, depth);
        break;
      case nlohmann::json::value_t::binary:
        write_number_text(value.get_binary());
        break;
      case nlohmann::json::value_t::discarded:
        throw std::invalid_argument("discarded values cannot be written as JSON text");
    }
  }

  TextStart take() { return out_.take(); }
  Output& output() { return out_; }

 private:
  void write_string(const std::string& text) {
    if (out_.borrows(text.size()) && std::all_of(text.begin(), text.end(), [](char c) {
          return is_plain(static_cast<unsigned char>(c));
        })) {
      out_ += '"';
      out_.borrow(text);
      out_ += '"';
      return;
    }
    append_string(out_, text);
  }

  // `depth` containers enclose the one about to be written.
  static void check_depth(std::size_t depth) {
    if (depth >= kMaxJsonNesting) {
      throw JsonNestingError("JSON value nested deeper than " + std::to_string(kMaxJsonNesting) +
                             " levels");
    }
  }

  void write_number_text(const typename Json::binary_t& binary) {
    if (!binary.has_subtype() || binary.subtype() != kNumberTextSubtype) {
      throw std::invalid_argument("binary values cannot be written as JSON text");
    }
    out_ += std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size());
  }

  void open_member(std::size_t depth, bool first) {
    if (style_ == Style::kWire) {
      if (!first) out_ += ',';
      out_ += '\n';
      out_.append(2 * depth, ' ');
    } else if (!first) {
      out_ += ", ";
    }
  }

  void close_container(std::size_t depth, char bracket) {
    if (style_ == Style::kWire) {
      out_ += '\n';
      out_.append(2 * depth, ' ');
    }
    out_ += bracket;
  }

  void write_array(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : value) {
      open_member(depth + 1, first);
      first = false;
      write(item, depth + 1);
    }
    close_container(depth, ']');
  }

  void write_object(const Json& value, std::size_t depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<typename Json::const_iterator> members;
    members.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
    if (style_ == Style::kRecord) {
      // UTF-8 byte order equals code point order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out_ += '{';
    bool first = true;
    for (const auto& it : members) {
      open_member(depth + 1, first);
      first = false;
      append_string(out_, it.key());
      out_ += style_ == Style::kWire ? ":" : ": ";
      write(it.value(), depth + 1);
    }
    close_container(depth, '}');
  }

  Style style_;
  Output out_;
};

// Up to this limit a text start is reserved whole rather than sized by a counting pass.
constexpr std::size_t kSmallTextLimit = 64 * 1024;

template <typename Json>
TextStart write_text_start(const Json& value, Style style, std::size_t limit) {
  Writer<Json> writer(style, limit);
  if (limit <= kSmallTextLimit) {
    // A start for a log line: the room is small, so it is taken whole and the value is walked
    // once.
    writer.reserve(limit);
  } else {
    // A counting pass first (nothing stored) sizes the text once: a reply of megabytes would
    // otherwise be regrown and copied some twenty times, each time into fresh pages.
    Writer<Json> counter(style, 0);
    counter.write(value, 0);
    writer.reserve(counter.take().full_size);
  }
  writer.write(value, 0);
  return writer.take();
}

template <typename Json>
std::string write_text(const Json& value, Style style) {
  return write_text_start(value, style, std::string::npos).text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string literal whose opening quote is at text[at] (text.size() when it
// does not end).
std::size_t skip_string(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  for (;;) {
    i = text.find_first_of("\"\\", i);
    if (i == std::string_view::npos) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;  // the escaped character cannot end the string
  }
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// Index just past the value starting at text[at]: a string, a number or literal, or a whole
// array or object (skipped by counting brackets outside strings, not by recursion).
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] != '[' && text[at] != '{') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_blank(text[i])) {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Whether the string literal `literal` (with its quotes) spells `key`.
bool key_equals(std::string_view literal, std::string_view key) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return nlohmann::json::parse(literal).get_ref<const std::string&>() == key;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

OrderedJson number_text_value(std::string_view text) {
  return OrderedJson::binary(OrderedJson::binary_t::container_type(text.begin(), text.end()),
                             kNumberTextSubtype);
}

TextStart wire_text_start(const OrderedJson& value, std::size_t max_bytes) {
  return write_text_start(value, Style::kWire, max_bytes);
}

OrderedJson object_with_room(std::size_t members) {
  OrderedJson object = OrderedJson::object();
  object.get_ptr<OrderedJson::object_t*>()->reserve(members);
  return object;
}

BorrowedText wire_text_borrowing(const OrderedJson& value, std::size_t max_bytes,
                                 std::size_t borrow_from) {
  // Sized by a counting pass like a large text start, but only the text that is not borrowed.
  Writer<OrderedJson> counter(Style::kWire, 0, borrow_from);
  counter.write(value, 0);
  Writer<OrderedJson> writer(Style::kWire, max_bytes, borrow_from);
  writer.reserve(counter.output().own_size());
  writer.write(value, 0);
  BorrowedText text;
  text.borrowed = writer.output().take_borrowed();
  TextStart start = writer.take();
  text.own = std::move(start.text);
  text.full_size = start.full_size;
  return text;
}

TextStart compact_text_start(const OrderedJson& value, std::size_t max_bytes) {
  return write_text_start(value, Style::kCompact, max_bytes);
}

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > stop_above) return stop_above + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return deepest;
}

std::optional<std::string_view> top_level_number_text(std::string_view text, std::string_view key) {
  std::size_t i = skip_blanks(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skip_blanks(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    const std::string_view literal = text.substr(i, key_end - i);
    i = skip_blanks(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const std::size_t value_start = skip_blanks(text, i + 1);
    const std::size_t value_end = skip_value(text, value_start);
    if (value_start < text.size() && literal.size() >= 2 && key_equals(literal, key)) {
      const char first = text[value_start];
      const bool number = first == '-' || (first >= '0' && first <= '9');
      found =
          number ? std::optional(text.substr(value_start, value_end - value_start)) : std::nullopt;
    }
    i = skip_blanks(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_blanks(text, i + 1);
  }
  return found;
}

std::string python_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  const int decpt = exponent + 1;  // position of the decimal point relative to the digits
  std::string out = sign;
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int shown = decpt - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
  return out;
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text);
  return out;
}

std::size_t quoted_json_size(std::string_view text) {
  Output counter(0);  // keeps nothing, counts everything the string writer would write
  append_string(counter, text);
  return counter.take().full_size;
}

std::string wire_text(const OrderedJson& value) { return write_text(value, Style::kWire); }
std::string wire_text(const nlohmann::json& value) { return write_text(value, Style::kWire); }
std::string compact_text(const OrderedJson& value) { return write_text(value, Style::kCompact); }
std::string compact_text(const nlohmann::json& value) { return write_text(value, Style::kCompact); }
std::string record_text(const OrderedJson& value) { return write_text(value, Style::kRecord); }
std::string record_text(const nlohmann::json& value) { return write_text(value, Style::kRecord); }

}  // namespace utils
