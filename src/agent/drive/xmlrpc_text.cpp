// The text forms of xmlrpc.h, as the tool's Python peers write values.
#include <cmath>
#include <type_traits>
#include <variant>

#include "agent/drive/xmlrpc.h"
#include "agent/drive/xmlrpc_detail.h"
#include "utils/json_text.h"
#include "utils/py_repr.h"

namespace agent::drive {

std::string xmlrpc_detail::double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return utils::python_float_text(v);
}

namespace {

using xmlrpc_detail::double_text;
using xmlrpc_detail::kMaxDepth;

// The body of a bytes literal as Python writes it: printable ASCII as is, the rest escaped.
void append_bytes_repr(std::string& out, std::string_view bytes, char quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

char repr_quote(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos
             ? '"'
             : '\'';
}

void append_repr(std::string& out, const XmlRpcValue& value, int depth) {
  if (depth > kMaxDepth) throw XmlRpcError("value nested too deeply to write");
  std::visit(
      [&out, depth](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, XmlRpcValue::Nil>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += utils::py_repr(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, double>) {
          out += double_text(v);
        } else if constexpr (std::is_same_v<T, XmlRpcValue::DateTime>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, XmlRpcValue::Bytes>) {
          const char quote = repr_quote(v.data);
          out += 'b';
          out += quote;
          append_bytes_repr(out, v.data, quote);
          out += quote;
        } else if constexpr (std::is_same_v<T, XmlRpcValue::Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            append_repr(out, v[i], depth + 1);
          }
          out += ']';
        } else {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            out += utils::py_repr(v[i].first);
            out += ": ";
            append_repr(out, v[i].second, depth + 1);
          }
          out += '}';
        }
      },
      value.storage());
}

}  // namespace

std::string value_repr(const XmlRpcValue& value) {
  std::string out;
  append_repr(out, value, 0);
  return out;
}

std::string value_text(const XmlRpcValue& value) {
  if (value.is_string()) return value.as_string();
  return value_repr(value);
}

}  // namespace agent::drive
