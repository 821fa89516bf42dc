// The encoder of xmlrpc.h: methodCall and methodResponse documents, whole or as the bounded start
// that a log line shows.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "agent/drive/xmlrpc.h"
#include "agent/drive/xmlrpc_detail.h"
#include "utils/base64.h"
#include "utils/utf8.h"

namespace agent::drive {
namespace {

using xmlrpc_detail::double_text;
using xmlrpc_detail::kMaxDepth;

// Where a document is written: a std::string, or a BoundedText for log lines.
// The start of a document of any size, and the size of the whole: pieces past the limit are
// only counted.
class BoundedText {
 public:
  explicit BoundedText(std::size_t keep) : keep_(keep) {}
  BoundedText& operator+=(std::string_view piece) {
    size_ += piece.size();
    if (text_.size() < keep_) text_.append(piece.substr(0, keep_ - text_.size()));
    return *this;
  }
  std::size_t room() const { return keep_ - std::min(keep_, text_.size()); }
  void count(std::size_t bytes) { size_ += bytes; }
  std::string& text() { return text_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t keep_;
  std::string text_;
  std::size_t size_ = 0;
};

template <typename Out>
void append_escaped(Out& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t special = text.find_first_of("&<>");
    out += text.substr(0, special);
    if (special == std::string_view::npos) return;
    out += text[special] == '&' ? "&amp;" : text[special] == '<' ? "&lt;" : "&gt;";
    text.remove_prefix(special + 1);
  }
}

void append_base64(std::string& out, std::string_view bytes) { out += utils::base64_encode(bytes); }

// Only as many bytes are encoded as the room left shows; the rest is counted.
void append_base64(BoundedText& out, std::string_view bytes) {
  const std::size_t whole = (bytes.size() + 2) / 3 * 4;
  const std::string shown = utils::base64_encode(bytes.substr(0, (out.room() / 4 + 1) * 3));
  out += shown;
  out.count(whole - std::min(whole, shown.size()));
}

void check_sendable(const XmlRpcValue& value, int depth) {
  if (depth > kMaxDepth) throw XmlRpcError("value nested too deeply to marshal");
  if (value.is_nil()) throw XmlRpcError("cannot marshal None unless allow_none is enabled");
  if (value.is_int()) {
    const auto n = value.as_int();
    if (n > std::numeric_limits<std::int32_t>::max() ||
        n < std::numeric_limits<std::int32_t>::min()) {
      throw XmlRpcError("int exceeds XML-RPC limits");
    }
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) check_sendable(item, depth + 1);
  } else if (value.is_struct()) {
    for (const auto& [key, member] : value.as_struct()) check_sendable(member, depth + 1);
  }
}

template <typename Out>
void append_value(Out& out, const XmlRpcValue& value) {
  out += "<value>";
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, XmlRpcValue::Nil>) {
          out += "<nil/>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "<string>";
          append_escaped(out, v);
          out += "</string>";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += "<int>" + std::to_string(v) + "</int>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
        } else if constexpr (std::is_same_v<T, double>) {
          out += "<double>" + double_text(v) + "</double>";
        } else if constexpr (std::is_same_v<T, XmlRpcValue::DateTime>) {
          out += "<dateTime.iso8601>";
          append_escaped(out, v.text);
          out += "</dateTime.iso8601>";
        } else if constexpr (std::is_same_v<T, XmlRpcValue::Bytes>) {
          out += "<base64>";
          append_base64(out, v.data);
          out += "</base64>";
        } else if constexpr (std::is_same_v<T, XmlRpcValue::Array>) {
          out += "<array><data>\n";
          for (const auto& item : v) {
            append_value(out, item);
            out += "\n";
          }
          out += "</data></array>";
        } else {
          out += "<struct>\n";
          for (const auto& [key, member] : v) {
            out += "<member>\n<name>";
            append_escaped(out, key);
            out += "</name>\n";
            append_value(out, member);
            out += "\n</member>\n";
          }
          out += "</struct>";
        }
      },
      value.storage());
  out += "</value>";
}

constexpr std::string_view kProlog = "<?xml version='1.0'?>\n";

template <typename Out>
void append_method_response(Out& out, const XmlRpcValue& value) {
  out += kProlog;
  out += "<methodResponse>\n<params>\n<param>\n";
  append_value(out, value);
  out += "\n</param>\n</params>\n</methodResponse>\n";
}

}  // namespace

std::string encode_method_call(std::string_view method, const std::vector<XmlRpcValue>& params) {
  for (const auto& param : params) check_sendable(param, 0);
  std::string out(kProlog);
  out += "<methodCall>\n<methodName>";
  append_escaped(out, method);
  out += "</methodName>\n<params>\n";
  for (const auto& param : params) {
    out += "<param>\n";
    append_value(out, param);
    out += "\n</param>\n";
  }
  out += "</params>\n</methodCall>\n";
  return out;
}

std::string encode_method_response(const XmlRpcValue& value) {
  std::string out;
  append_method_response(out, value);
  return out;
}

utils::TextStart encode_method_response_start(const XmlRpcValue& value, std::size_t limit) {
  BoundedText out(limit + 1);  // one byte more tells whether the cut splits a character
  append_method_response(out, value);
  std::string& text = out.text();
  text.resize(utils::utf8::cut_point(text, limit));
  return {std::move(text), out.size()};
}

std::string encode_fault_response(std::int64_t code, std::string_view fault_string) {
  std::string out(kProlog);
  out += "<methodResponse>\n<fault>\n";
  append_value(out, XmlRpcValue(XmlRpcValue::Struct{{"faultCode", XmlRpcValue(code)},
                                                    {"faultString", std::string(fault_string)}}));
  out += "\n</fault>\n</methodResponse>\n";
  return out;
}

}  // namespace agent::drive
