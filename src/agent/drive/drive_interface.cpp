#include "agent/drive/drive_interface.h"

#include <string_view>

namespace agent::drive {
namespace {

std::string without_angle_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '<' && c != '>') out += c;
  }
  return out;
}

}  // namespace

DriveResult failure_result(const std::string& error) {
  const std::string cleaned = without_angle_brackets(error);
  DriveResult result;
  result.text = "Status=Failure, Errors=1.0, Successes=0.0, faultString=" + cleaned;
  result.dictionary.set("Output", cleaned);
  result.dictionary.set("Result", XmlRpcValue(XmlRpcValue::Struct{{"Status", "Failure"},
                                                                  {"Errors", "1.0"},
                                                                  {"Successes", "0.0"},
                                                                  {"faultString", cleaned}}));
  return result;
}

}  // namespace agent::drive
