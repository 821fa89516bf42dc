// The test tool's XML-RPC answer: decoding, the text forms the agent logs and replies with, the
// JSON form, and a round trip through the encoder, which must give back the same value.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "agent/drive/vorlan_drive_starter.h"
#include "agent/drive/xmlrpc.h"
#include "fuzz_support.h"

using agent::drive::XmlRpcValue;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  XmlRpcValue value;
  try {
    value = agent::drive::decode_method_response(fuzz::as_text(data, size));
  } catch (const agent::drive::XmlRpcError&) {
    return 0;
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
