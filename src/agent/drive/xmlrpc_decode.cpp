// The decoder of xmlrpc.h: a methodResponse document (a fault included) read over pugixml.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <utility>

#include "agent/drive/xmlrpc.h"
#include "agent/drive/xmlrpc_detail.h"
#include "utils/base64.h"
#include "utils/py_repr.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace agent::drive {
namespace {

using xmlrpc_detail::kMaxDepth;

// Without parse_escapes: references are resolved by text_of (see append_unescaped).
constexpr unsigned kParseOptions =
    (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata;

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

// ---- One reader per XML-RPC type, chosen by the tag of the typed element. `depth` is the
// nesting of the <value> that holds it; arrays and structs read their members one deeper.

// A <value>: its one typed element, or its text (an untyped value is a string).
XmlRpcValue parse_value(const pugi::xml_node& value, int depth);

XmlRpcValue read_string(const pugi::xml_node& typed, int /*depth*/) {
  return XmlRpcValue(text_of(typed));
}

XmlRpcValue read_int(const pugi::xml_node& typed, int /*depth*/) {
  return XmlRpcValue(parse_int(text_of(typed), typed.name()));
}

XmlRpcValue read_boolean(const pugi::xml_node& typed, int /*depth*/) {
  // The view must not outlive the text it trims.
  const std::string text = text_of(typed);
  const auto t = trim(text);
  if (t == "0") return XmlRpcValue(false);
  if (t == "1") return XmlRpcValue(true);
  throw XmlRpcError("bad <boolean> value '" + std::string(t) + "'");
}

XmlRpcValue read_double(const pugi::xml_node& typed, int /*depth*/) {
  return XmlRpcValue(parse_double(text_of(typed)));
}

XmlRpcValue read_date_time(const pugi::xml_node& typed, int /*depth*/) {
  return XmlRpcValue(XmlRpcValue::DateTime{std::string(trim(text_of(typed)))});
}

XmlRpcValue read_base64(const pugi::xml_node& typed, int /*depth*/) {
  try {
    if (const auto plain = plain_ascii_text(typed)) {
      return XmlRpcValue(XmlRpcValue::Bytes{utils::base64_decode_lenient(*plain)});
    }
    return XmlRpcValue(XmlRpcValue::Bytes{utils::base64_decode_lenient(text_of(typed))});
  } catch (const utils::Base64Error& e) {
    throw XmlRpcError(std::string("bad <base64> value: ") + e.what());
  }
}

XmlRpcValue read_nil(const pugi::xml_node& typed, int /*depth*/) {
  if (!elements(typed).empty()) throw XmlRpcError("unexpected content in <nil>");
  return XmlRpcValue();
}

XmlRpcValue read_array(const pugi::xml_node& typed, int depth) {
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

// The <name> and the <value> of a struct's <member>, each exactly once, nothing else.
std::pair<pugi::xml_node, pugi::xml_node> member_parts(const pugi::xml_node& member) {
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
  return {name, value};
}

XmlRpcValue read_struct(const pugi::xml_node& typed, int depth) {
  // A repeated name keeps its first place and takes the last value. The index makes that
  // linear in the members (a tool answer may hold hundreds of thousands).
  XmlRpcValue::Struct members;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& member : elements(typed)) {
    const auto [name, value] = member_parts(member);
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

struct TypeReader {
  std::string_view tag;
  XmlRpcValue (*read)(const pugi::xml_node& typed, int depth);
};

// Every tag the decoder takes, the extension namespace's "ex:" forms included.
constexpr TypeReader kTypeReaders[] = {
    {"string", read_string}, {"int", read_int},
    {"i4", read_int},        {"i8", read_int},
    {"i1", read_int},        {"i2", read_int},
    {"ex:i8", read_int},     {"boolean", read_boolean},
    {"double", read_double}, {"dateTime.iso8601", read_date_time},
    {"base64", read_base64}, {"nil", read_nil},
    {"ex:nil", read_nil},    {"array", read_array},
    {"struct", read_struct},
};

XmlRpcValue parse_typed(const pugi::xml_node& typed, int depth) {
  const std::string_view tag = typed.name();
  for (const auto& reader : kTypeReaders) {
    if (reader.tag == tag) return reader.read(typed, depth);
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

// ---- The document.

[[noreturn]] void throw_fault(const pugi::xml_node& fault_element) {
  const XmlRpcValue fault = parse_value(only_element(fault_element, "value"), 0);
  const XmlRpcValue* code = fault.find("faultCode");
  const XmlRpcValue* text = fault.find("faultString");
  if (code == nullptr || text == nullptr) {
    throw XmlRpcError("fault without faultCode and faultString: " + value_repr(fault));
  }
  throw XmlRpcFault(code->is_int() ? code->as_int() : 0, value_text(*text));
}

XmlRpcValue read_params(const pugi::xml_node& params) {
  XmlRpcValue::Array values;
  for (const auto& param : elements(params)) {
    if (std::string_view(param.name()) != "param") {
      throw XmlRpcError("unexpected <" + std::string(param.name()) + "> in <params>");
    }
    values.push_back(parse_value(only_element(param, "value"), 0));
  }
  if (values.size() == 1) return std::move(values.front());
  return XmlRpcValue(std::move(values));
}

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
  if (kind == "fault") throw_fault(body.front());
  if (kind != "params") throw XmlRpcError("unexpected <" + std::string(kind) + ">");
  return read_params(body.front());
}

}  // namespace

XmlRpcFault::XmlRpcFault(std::int64_t code, std::string fault_string)
    : XmlRpcError("Fault " + std::to_string(code) + ": " + utils::py_repr(fault_string)),
      code_(code),
      fault_string_(std::move(fault_string)) {}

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

}  // namespace agent::drive
