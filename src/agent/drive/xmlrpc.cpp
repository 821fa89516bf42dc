#include "agent/drive/xmlrpc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "utils/base64.h"
#include "utils/json_text.h"
#include "utils/py_repr.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace agent::drive {
namespace {

// Deeper nesting than this is refused: no real result is nested so deep, and the decoder and
// every text form recurse.
constexpr int kMaxDepth = 200;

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

std::string double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return utils::python_float_text(v);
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

// ---- decoding ----

bool is_text_node(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// pugixml's strings end at a NUL, so it is asked to leave references in character data as
// written and they are resolved here: "&#0;" then becomes a NUL inside the text instead of its
// end. The five predefined entities and character references are resolved; anything else after
// "&" stays as written, as pugixml leaves it. A reference beyond U+10FFFF is an error; one to a
// surrogate gives bytes that the UTF-8 check refuses.
void append_unescaped(std::string& out, std::string_view raw) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    out.append(raw.substr(i, amp == std::string_view::npos ? amp : amp - i));
    if (amp == std::string_view::npos) return;
    i = amp + 1;
    const std::string_view rest = raw.substr(i);
    bool resolved = false;
    for (const auto& [name, c] : kEntities) {
      if (rest.starts_with(name)) {
        out += c;
        i += name.size();
        resolved = true;
        break;
      }
    }
    if (!resolved && rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      const std::size_t digits = hex ? 2 : 1;
      const std::size_t semicolon = rest.find(';', digits);
      std::uint32_t code = 0;
      if (semicolon != std::string_view::npos && semicolon > digits) {
        const char* first = rest.data() + digits;
        const char* last = rest.data() + semicolon;
        const auto [end, ec] = std::from_chars(first, last, code, hex ? 16 : 10);
        if (end == last && (ec == std::errc::result_out_of_range || code > 0x10FFFF)) {
          throw XmlRpcError("character reference beyond U+10FFFF in response");
        }
        if (end == last && ec == std::errc()) {
          utils::utf8::append_utf8(out, static_cast<char32_t>(code));
          i += semicolon + 1;
          resolved = true;
        }
      }
    }
    if (!resolved) out += '&';
  }
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The text of one character-data node: CDATA as written, other text with its references
// resolved.
std::string node_text(const pugi::xml_node& node) {
  if (node.type() == pugi::node_cdata) return node.value();
  std::string out;
  append_unescaped(out, node.value());
  return out;
}

// The element children of `node`; text beside them must be blank.
std::vector<pugi::xml_node> elements(const pugi::xml_node& node) {
  std::vector<pugi::xml_node> out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) {
      out.push_back(child);
    } else if (is_text_node(child) && !is_blank(node_text(child))) {
      throw XmlRpcError("unexpected text in <" + std::string(node.name()) + ">");
    }
  }
  return out;
}

// All character data of `node` (comments skipped), checked to be UTF-8.
std::string text_of(const pugi::xml_node& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_pcdata) {
      append_unescaped(out, child.value());
    } else if (child.type() == pugi::node_element) {
      throw XmlRpcError("unexpected element <" + std::string(child.name()) + "> in <" +
                        node.name() + ">");
    }
  }
  if (utils::text::first_invalid_utf8(out)) throw XmlRpcError("invalid UTF-8 in response");
  return out;
}

// The character data of `node` as it stands in the document, when text_of would give exactly
// these bytes: one text child, no reference to resolve, ASCII only (so valid UTF-8). Lets the
// megabytes of a <base64> be decoded without a copy and a UTF-8 pass first.
std::optional<std::string_view> plain_ascii_text(const pugi::xml_node& node) {
  const pugi::xml_node child = node.first_child();
  if (!child || child.next_sibling() || child.type() != pugi::node_pcdata) return std::nullopt;
  const std::string_view text = child.value();
  if (text.find('&') != std::string_view::npos) return std::nullopt;
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80u) != 0) return std::nullopt;
  return text;
}

pugi::xml_node only_element(const pugi::xml_node& node, std::string_view name) {
  const auto children = elements(node);
  if (children.size() != 1 || name != children.front().name()) {
    throw XmlRpcError("expected one <" + std::string(name) + "> in <" + node.name() + ">");
  }
  return children.front();
}

std::int64_t parse_int(std::string_view text, const char* tag) {
  auto t = trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    throw XmlRpcError("bad <" + std::string(tag) + "> value '" + std::string(text) + "'");
  }
  return n;
}

double parse_double(std::string_view text) {
  const std::string t(trim(text));
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) {
    throw XmlRpcError("bad <double> value '" + std::string(text) + "'");
  }
  return d;
}

XmlRpcValue parse_value(const pugi::xml_node& value, int depth);

XmlRpcValue parse_typed(const pugi::xml_node& typed, int depth) {
  const std::string_view tag = typed.name();
  if (tag == "string") return XmlRpcValue(text_of(typed));
  if (tag == "int" || tag == "i4" || tag == "i8" || tag == "i1" || tag == "i2" || tag == "ex:i8") {
    return XmlRpcValue(parse_int(text_of(typed), typed.name()));
  }
  if (tag == "boolean") {
    // The view must not outlive the text it trims.
    const std::string text = text_of(typed);
    const auto t = trim(text);
    if (t == "0") return XmlRpcValue(false);
    if (t == "1") return XmlRpcValue(true);
    throw XmlRpcError("bad <boolean> value '" + std::string(t) + "'");
  }
  if (tag == "double") return XmlRpcValue(parse_double(text_of(typed)));
  if (tag == "dateTime.iso8601") {
    return XmlRpcValue(XmlRpcValue::DateTime{std::string(trim(text_of(typed)))});
  }
  if (tag == "base64") {
    try {
      if (const auto plain = plain_ascii_text(typed)) {
        return XmlRpcValue(XmlRpcValue::Bytes{utils::base64_decode_lenient(*plain)});
      }
      return XmlRpcValue(XmlRpcValue::Bytes{utils::base64_decode_lenient(text_of(typed))});
    } catch (const utils::Base64Error& e) {
      throw XmlRpcError(std::string("bad <base64> value: ") + e.what());
    }
  }
  if (tag == "nil" || tag == "ex:nil") {
    if (!elements(typed).empty()) throw XmlRpcError("unexpected content in <nil>");
    return XmlRpcValue();
  }
  if (tag == "array") {
    const auto data = only_element(typed, "data");
    XmlRpcValue::Array items;
    for (const auto& item : elements(data)) {
      if (std::string_view(item.name()) != "value") {
        throw XmlRpcError("unexpected <" + std::string(item.name()) + "> in <data>");
      }
      items.push_back(parse_value(item, depth + 1));
    }
    return XmlRpcValue(std::move(items));
  }
  if (tag == "struct") {
    // A repeated name keeps its first place and takes the last value. The index makes that
    // linear in the members (a tool answer may hold hundreds of thousands).
    XmlRpcValue::Struct members;
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& member : elements(typed)) {
      if (std::string_view(member.name()) != "member") {
        throw XmlRpcError("unexpected <" + std::string(member.name()) + "> in <struct>");
      }
      pugi::xml_node name, value;
      for (const auto& part : elements(member)) {
        const std::string_view part_name = part.name();
        if (part_name == "name" && !name) {
          name = part;
        } else if (part_name == "value" && !value) {
          value = part;
        } else {
          throw XmlRpcError("unexpected <" + std::string(part_name) + "> in <member>");
        }
      }
      if (!name) throw XmlRpcError("struct member without a <name>");
      if (!value) throw XmlRpcError("struct member without a <value>");
      std::string key = text_of(name);
      XmlRpcValue parsed = parse_value(value, depth + 1);
      const auto [place, added] = index.try_emplace(key, members.size());
      if (added) {
        members.emplace_back(std::move(key), std::move(parsed));
      } else {
        members[place->second].second = std::move(parsed);
      }
    }
    return XmlRpcValue(std::move(members));
  }
  throw XmlRpcError("unknown XML-RPC type <" + std::string(tag) + ">");
}

XmlRpcValue parse_value(const pugi::xml_node& value, int depth) {
  if (depth > kMaxDepth) throw XmlRpcError("response nested too deeply");
  std::vector<pugi::xml_node> typed;
  for (const auto& child : value.children()) {
    if (child.type() == pugi::node_element) typed.push_back(child);
  }
  if (typed.empty()) return XmlRpcValue(text_of(value));  // untyped: a string
  if (typed.size() > 1) throw XmlRpcError("more than one type in <value>");
  for (const auto& child : value.children()) {
    if (is_text_node(child) && !is_blank(node_text(child))) {
      throw XmlRpcError("unexpected text beside <" + std::string(typed.front().name()) + ">");
    }
  }
  return parse_typed(typed.front(), depth);
}

}  // namespace

XmlRpcFault::XmlRpcFault(std::int64_t code, std::string fault_string)
    : XmlRpcError("Fault " + std::to_string(code) + ": " + utils::py_repr(fault_string)),
      code_(code),
      fault_string_(std::move(fault_string)) {}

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

namespace {

template <typename Out>
void append_method_response(Out& out, const XmlRpcValue& value) {
  out += kProlog;
  out += "<methodResponse>\n<params>\n<param>\n";
  append_value(out, value);
  out += "\n</param>\n</params>\n</methodResponse>\n";
}

}  // namespace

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

namespace {

// Without parse_escapes: references are resolved by text_of (see append_unescaped).
constexpr unsigned kParseOptions =
    (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;

XmlRpcValue decode_parsed_response(const pugi::xml_document& doc,
                                   const pugi::xml_parse_result& parsed);

}  // namespace

XmlRpcValue decode_method_response(std::string_view document) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(document.data(), document.size(), kParseOptions);
  return decode_parsed_response(doc, parsed);
}

XmlRpcValue decode_method_response_in_place(std::string& document) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer_inplace(document.data(), document.size(), kParseOptions);
  return decode_parsed_response(doc, parsed);
}

namespace {

XmlRpcValue decode_parsed_response(const pugi::xml_document& doc,
                                   const pugi::xml_parse_result& parsed) {
  if (!parsed) {
    throw XmlRpcError("malformed XML-RPC response: " + std::string(parsed.description()) +
                      " at offset " + std::to_string(parsed.offset));
  }
  const auto root = doc.document_element();
  if (std::string_view(root.name()) != "methodResponse") {
    throw XmlRpcError("malformed XML-RPC response: root element <" + std::string(root.name()) +
                      "> instead of <methodResponse>");
  }
  const auto body = elements(root);
  if (body.size() != 1) throw XmlRpcError("expected <params> or <fault> in <methodResponse>");
  const std::string_view kind = body.front().name();
  if (kind == "fault") {
    const XmlRpcValue fault = parse_value(only_element(body.front(), "value"), 0);
    const XmlRpcValue* code = fault.find("faultCode");
    const XmlRpcValue* text = fault.find("faultString");
    if (code == nullptr || text == nullptr) {
      throw XmlRpcError("fault without faultCode and faultString: " + value_repr(fault));
    }
    throw XmlRpcFault(code->is_int() ? code->as_int() : 0, value_text(*text));
  }
  if (kind != "params") throw XmlRpcError("unexpected <" + std::string(kind) + ">");
  XmlRpcValue::Array values;
  for (const auto& param : elements(body.front())) {
    if (std::string_view(param.name()) != "param") {
      throw XmlRpcError("unexpected <" + std::string(param.name()) + "> in <params>");
    }
    values.push_back(parse_value(only_element(param, "value"), 0));
  }
  if (values.size() == 1) return std::move(values.front());
  return XmlRpcValue(std::move(values));
}

}  // namespace

// ---- text forms ----

namespace {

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
