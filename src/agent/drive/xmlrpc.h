// XML-RPC documents of the test tool's interface: the methodCall encoder, the methodResponse
// decoder (faults included) over pugixml, and the Python-style text forms of values.
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drive/xmlrpc_value.h"
#include "utils/json_text.h"

namespace agent::drive {

// A document that cannot be written (a nil argument, an int beyond 32 bits) or read (not XML,
// wrong root, unknown type, bad number, invalid base64 or UTF-8, ...). The message says what.
class XmlRpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tool answered with a fault. Its text is "Fault <code>: '<string>'".
class XmlRpcFault : public XmlRpcError {
 public:
  XmlRpcFault(std::int64_t code, std::string fault_string);
  std::int64_t code() const { return code_; }
  const std::string& fault_string() const { return fault_string_; }

 private:
  std::int64_t code_;
  std::string fault_string_;
};

// A methodCall document. Throws XmlRpcError before anything is written for a nil anywhere in
// `params` ("cannot marshal None unless allow_none is enabled") or an int outside 32 bits.
std::string encode_method_call(std::string_view method, const std::vector<XmlRpcValue>& params);
// A methodResponse holding `value` (nil written as <nil/>: this form is only logged).
std::string encode_method_response(const XmlRpcValue& value);
// The start of encode_method_response(value) for a log line, without writing the rest (a
// screen's pixels are megabytes): at most `limit` bytes, cut where utils::log::cut would cut,
// and the size of the whole document.
utils::TextStart encode_method_response_start(const XmlRpcValue& value, std::size_t limit);
// A methodResponse holding a fault.
std::string encode_fault_response(std::int64_t code, std::string_view fault_string);

// The return value of a methodResponse: its one param, or an array of them when there are
// several. Throws XmlRpcFault for a fault and XmlRpcError for anything malformed.
XmlRpcValue decode_method_response(std::string_view document);
// The same, parsing inside `document` (left overwritten) so that a tool's answer of megabytes is
// not copied once more.
XmlRpcValue decode_method_response_in_place(std::string& document);

// Text forms as the tool's Python peers write them. `value_text` writes a text as it is and
// everything else as `value_repr`; `value_repr` quotes texts ('a', "it's"), writes True/False,
// None, shortest round-trip reals with a decimal ("1.0"), date-times as received, b'..' bytes,
// [a, b] lists and {'k': v} maps.
std::string value_text(const XmlRpcValue& value);
std::string value_repr(const XmlRpcValue& value);

}  // namespace agent::drive
