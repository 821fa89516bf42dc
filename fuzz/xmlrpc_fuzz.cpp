// The test tool's XML-RPC answer: decoding, the text forms the agent logs and replies with, the
// JSON form, and a round trip through the encoder, which must give back the same value.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "agent/drive/vorlan_drive_starter.h"
#include "agent/drive/xmlrpc.h"
#include "fuzz_support.h"

using agent::drive::XmlRpcValue;

namespace {

// XML 1.0 cannot carry these characters (and a parser turns a CR into a line feed), so the tool's
// side writes them raw and no reader gets them back: values holding one have no round trip.
bool text_has_unwritable(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return true;
  }
  return false;
}

bool has_unwritable(const XmlRpcValue& value) {
  if (value.is_string()) return text_has_unwritable(value.as_string());
  if (value.is_datetime()) return text_has_unwritable(value.as_datetime().text);
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (has_unwritable(item)) return true;
    }
  }
  if (value.is_struct()) {
    for (const auto& [key, member] : value.as_struct()) {
      if (text_has_unwritable(key) || has_unwritable(member)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The drive decodes inside the answer's own buffer, with fast paths of its own; the copying
  // decoder must agree with it on every document, failures included.
  XmlRpcValue value;
  bool failed = false;
  try {
    value = agent::drive::decode_method_response(fuzz::as_text(data, size));
  } catch (const agent::drive::XmlRpcError&) {  // faults included
    failed = true;
  }
  std::string in_place(fuzz::as_text(data, size));
  // The XML parser stops at a NUL byte in its own way in each mode (a NUL is no XML character):
  // only documents without one must be read alike.
  const bool comparable = in_place.find('\0') == std::string::npos;
  try {
    const XmlRpcValue other = agent::drive::decode_method_response_in_place(in_place);
    if (comparable && (failed || agent::drive::encode_method_response(other) !=
                                     agent::drive::encode_method_response(value))) {
      std::abort();
    }
  } catch (const agent::drive::XmlRpcError&) {
    if (comparable && !failed) std::abort();
  }
  if (failed) return 0;
  // The logged start of the written form is its prefix, and counts the whole.
  const std::string whole = agent::drive::encode_method_response(value);
  const std::size_t limit = size % 512;
  const auto start = agent::drive::encode_method_response_start(value, limit);
  if (start.full_size != whole.size() || whole.compare(0, start.text.size(), start.text) != 0 ||
      start.text.size() > limit) {
    std::abort();
  }
  (void)agent::drive::value_text(value);
  (void)agent::drive::value_repr(value);
  try {
    (void)value.to_json().dump();
  } catch (const agent::drive::XmlRpcTypeError&) {
  }
  if (value.is_struct()) {
    try {
      (void)agent::drive::VorlanDriveStarter::stringFromResponse(value);
    } catch (const agent::drive::XmlRpcTypeError&) {
    }
  }
  // What the decoder accepted, the encoder writes in a form that reads back to the same value
  // (compared as documents, so that a NaN compares equal to itself).
  if (has_unwritable(value)) return 0;
  const std::string written = agent::drive::encode_method_response(value);
  try {
    if (agent::drive::encode_method_response(agent::drive::decode_method_response(written)) !=
        written) {
      std::abort();
    }
  } catch (const std::exception&) {
    std::abort();
  }
  return 0;
}
