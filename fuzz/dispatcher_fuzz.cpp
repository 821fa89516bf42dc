// A server frame through the dispatcher: decoding, the path it takes, and the reply, with a drive
// that answers every command from the input. Input: the frame text, NUL, the tool's XML-RPC
// answer (a two-member array gives the text result and the result dictionary; any other value
// the text result alone).
#include <cstdint>
#include <exception>
#include <string>

#include "agent/drive/drive_interface.h"
#include "agent/drive/xmlrpc.h"
#include "agent/link/dispatcher.h"
#include "fuzz_support.h"
#include "utils/json_text.h"

namespace {

using agent::drive::DriveResult;
using agent::drive::XmlRpcValue;

class AnsweringDrive : public agent::drive::DriveInterface {
 public:
  explicit AnsweringDrive(std::string_view answer) : answer_(answer) {}
  DriveResult send(const std::string&, XmlRpcValue) override {
    DriveResult result;
    try {
      XmlRpcValue value = agent::drive::decode_method_response(answer_);
      if (value.is_array() && value.size() == 2) {
        result.text = value.as_array()[0];
        result.dictionary = value.as_array()[1];
      } else {
        result.text = std::move(value);
      }
    } catch (const agent::drive::XmlRpcError& error) {
      // What the real drive gives for a failed call.
      result.text = std::string(error.what());
      result.dictionary = XmlRpcValue::empty_struct();
      result.dictionary.set("Output", std::string(error.what()));
    }
    return result;
  }
  void enable_cloud_sut() override {}
  void init_ed() override {}
  void close() override {}
  void join() override {}

 private:
  std::string_view answer_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  AnsweringDrive drive(parts[1]);
  agent::Dispatcher dispatcher(
      drive, "DESIGN", true,
      agent::DispatchHooks{
          .send = [](const utils::OrderedJson& reply) { (void)utils::wire_text(reply); },
          .close = [] {},
          .session_setup = {},
          .embed_images = {},
          .run_action = [](const utils::OrderedJson&) { return utils::OrderedJson::array(); }});
  try {
    dispatcher.wsMessageReceived(std::string(parts[0]));
  } catch (const std::exception&) {
    // The link reports a message that cannot be handled and goes on.
  }
  return 0;
}
