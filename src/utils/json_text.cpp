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

void append_hex4(std::string& out, std::uint32_t unit) {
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

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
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

template <typename Json>
class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void write(const Json& value, int depth) {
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
        append_string(out_, value.template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::array:
        write_array(value, depth);
        break;
      case nlohmann::json::value_t::object:
        write_object(value, depth);
        break;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        throw std::invalid_argument("binary or discarded values cannot be written as JSON text");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void open_member(int depth, bool first) {
    if (style_ == Style::kWire) {
      if (!first) out_ += ',';
      out_ += '\n';
      out_.append(static_cast<std::size_t>(2 * depth), ' ');
    } else if (!first) {
      out_ += ", ";
    }
  }

  void close_container(int depth, char bracket) {
    if (style_ == Style::kWire) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(2 * depth), ' ');
    }
    out_ += bracket;
  }

  void write_array(const Json& value, int depth) {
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

  void write_object(const Json& value, int depth) {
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
  std::string out_;
};

template <typename Json>
std::string write_text(const Json& value, Style style) {
  Writer<Json> writer(style);
  writer.write(value, 0);
  return writer.take();
}

}  // namespace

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
  // The same cases as append_string, in the same order.
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\b':
        case '\f':
          size += 2;
          break;
        default:
          size += c < 0x20 || c == 0x7F ? 6 : 1;
      }
      continue;
    }
    size += next_code_point(text, i) >= 0x10000 ? 12 : 6;
  }
  return size;
}

std::string wire_text(const OrderedJson& value) { return write_text(value, Style::kWire); }
std::string wire_text(const nlohmann::json& value) { return write_text(value, Style::kWire); }
std::string compact_text(const OrderedJson& value) { return write_text(value, Style::kCompact); }
std::string compact_text(const nlohmann::json& value) { return write_text(value, Style::kCompact); }
std::string record_text(const OrderedJson& value) { return write_text(value, Style::kRecord); }
std::string record_text(const nlohmann::json& value) { return write_text(value, Style::kRecord); }

}  // namespace utils
