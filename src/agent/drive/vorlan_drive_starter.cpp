// Command side of VorlanDriveStarter: remote calls with their log lines and error translation,
// the commands the server sends, and the text forms of results. The process side is in
// vorlan_drive_supervisor.cpp.
#include "agent/drive/vorlan_drive_starter.h"

#include <algorithm>
#include <filesystem>

#include "agent/drive/xmlrpc.h"
#include "agent/drive/xmlrpc_client.h"
#include "platform/process.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/py_int.h"
#include "utils/uuid.h"

namespace agent::drive {
namespace {

constexpr std::string_view kHostListScript =
    "put the AllConnectionInfo into HostList\nreturn HostList";

// `message` and the error's details quote the tool's answers and the server's arguments: both are
// cut for the log.
void log_error(const std::string& message, const std::exception& error) {
  SPDLOG_LOGGER_ERROR(utils::log::root(), "{}\n{}", utils::log::cut(message),
                      utils::log::error_details(error));
}

// A value (an argument from the server, a part of the tool's answer) as log lines show it: its
// text form, cut.
std::string logged(const XmlRpcValue& value) {
  if (value.is_string()) return utils::log::cut(value.as_string());
  return utils::log::cut(value_text(value));
}

// arg.path, or empty text when `arg` has none (or is no map at all).
XmlRpcValue path_or_empty(const XmlRpcValue& arg) {
  if (const XmlRpcValue* path = arg.find("path")) return *path;
  return XmlRpcValue(std::string());
}

const XmlRpcValue& item(const XmlRpcValue& list, std::size_t index) {
  const auto& items = list.as_array();
  if (index >= items.size()) throw XmlRpcTypeError("list index out of range");
  return items[index];
}

// A whole number from a screen rectangle member, as int() would take it.
std::int64_t whole_number(const XmlRpcValue& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_double()) {
    const double d = value.as_double();
    if (!(d > -9.2e18 && d < 9.2e18))
      throw XmlRpcTypeError("cannot convert " + value_repr(value) + " to int");
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // Only an optional "-" and digits: no blanks, "+" or "_" as int() would also take.
    const std::string& s = value.as_string();
    const bool plain =
        s.find_first_not_of("0123456789", s.starts_with('-') ? 1 : 0) == std::string::npos;
    if (plain) {
      if (const auto n = utils::parse_python_int(s)) return *n;
    }
  }
  throw XmlRpcTypeError("invalid literal for int(): " + value_repr(value));
}

// The suite path of a "StartSession" command in the platform's normal form: "\" read as "/",
// repeated separators, "." and ".." parts resolved, no trailing separator; on Windows the drive
// or the \\server\share prefix of a UNC path stays in front.
std::string normalised_session_path(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return utils::path_text::normalize(path);
}

}  // namespace

// ---- remote calls ----

XmlRpcValue VorlanDriveStarter::xml_rpc_call(const std::string& method_name,
                                             std::vector<XmlRpcValue> arguments) {
  // Building the document refuses a nil argument before anything is logged or sent.
  const std::string call = encode_method_call(method_name, arguments);
  const auto& log = utils::log::root();
  const bool debug = log->should_log(spdlog::level::debug);
  if (debug) {
    SPDLOG_LOGGER_DEBUG(log, "Sending {} command to VLF:\n{}", method_name, utils::log::cut(call));
  }
  try {
    std::string answer = client_->post(call);
    XmlRpcValue value = decode_method_response_in_place(answer);
    answer = std::string();  // the parsed copy of a large answer is not kept beside the value
    if (debug) {
      utils::TextStart shown = encode_method_response_start(value, utils::log::kMaxLoggedBytes);
      SPDLOG_LOGGER_DEBUG(log, "Received from VLF:\n{}",
                          utils::log::with_cut_note(std::move(shown.text), shown.full_size));
    }
    return value;
  } catch (const XmlRpcFault& fault) {
    log_error("XMLRPC Fault error:\n" + encode_fault_response(fault.code(), fault.fault_string()),
              fault);
    throw;
  } catch (const XmlRpcConnectionRefused& e) {
    log_error(std::string("Failed to connect to VLF:\n") + e.what(), e);
    std::throw_with_nested(
        VlfCommunicationError("Failed to establish XMLRPC communication with Vorlan Functional"));
  } catch (const XmlRpcAnswerTooLarge& e) {
    log_error("Refused the answer of VLF to " + method_name + ": " + e.what(), e);
    throw;
  } catch (const XmlRpcConnectionAborted& e) {
    log_error(std::string("XMLRPC Connection timed out:\n") + e.what(), e);
    std::throw_with_nested(
        VlfCommunicationError("XMLRPC communication with Vorlan Functional timed out"));
  } catch (const std::exception& e) {
    log_error(std::string("Unknown error occured sending xmlrpc:\n") + e.what(), e);
    throw;
  }
}

XmlRpcValue VorlanDriveStarter::execute(const XmlRpcValue& arg) {
  return xml_rpc_call("execute", {arg});
}
XmlRpcValue VorlanDriveStarter::execute_with_timeout(int timeout, const XmlRpcValue& arg) {
  return xml_rpc_call("ExecuteWithTimeout", {timeout, arg});
}
XmlRpcValue VorlanDriveStarter::update(int timeout) { return xml_rpc_call("Update", {timeout}); }
XmlRpcValue VorlanDriveStarter::start_session(const XmlRpcValue& arg) {
  return xml_rpc_call("StartSession", {arg});
}
XmlRpcValue VorlanDriveStarter::end_session(const XmlRpcValue& arg) {
  return xml_rpc_call("EndSession", {arg});
}
XmlRpcValue VorlanDriveStarter::capture_image(const XmlRpcValue& arg) {
  return xml_rpc_call("CaptureImage", {arg});
}
XmlRpcValue VorlanDriveStarter::get_screen(const XmlRpcValue& arg) {
  return xml_rpc_call("GetScreen", {arg});
}
XmlRpcValue VorlanDriveStarter::quit(const XmlRpcValue& arg) { return xml_rpc_call("Quit", {arg}); }

void VorlanDriveStarter::forceCloseSession(const XmlRpcValue& arg) {
  try {
    end_session(path_or_empty(arg));
  } catch (const std::exception&) {
    const XmlRpcValue* path = arg.find("path");
    SPDLOG_LOGGER_DEBUG(utils::log::root(), "Failed to close session for {}",
                        path != nullptr ? logged(*path) : "None");
  }
}

// ---- commands ----

std::optional<std::string> VorlanDriveStarter::select_host(const XmlRpcValue& arg) {
  const XmlRpcValue hosts = execute(std::string(kHostListScript));
  std::vector<const XmlRpcValue*> connected;
  for (const XmlRpcValue& host : hosts.at("ReturnValue").as_array()) {
    const XmlRpcValue* status = host.find("Status");
    if (status != nullptr && status->is_string() && status->as_string() == "Connected") {
      connected.push_back(&host);
    }
  }
  if (connected.size() != 1) {
    end_session(arg.at("path"));
    return std::nullopt;
  }
  return value_text(connected.front()->at("Name"));
}

DriveResult VorlanDriveStarter::capture(XmlRpcValue arg) {
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "Capture Image for path={}", logged(arg.at("path")));
  forceCloseSession(arg);
  start_session(arg.at("path"));
  const auto host = select_host(arg);
  if (!host) return {};
  execute("connect \"" + *host + "\"");
  if (!arg.contains("imageName")) arg.set("imageName", utils::random_uuid4() + ".png");
  XmlRpcValue captured = capture_image(arg);
  end_session(arg.at("path"));
  DriveResult result;
  result.dictionary.set("Output", "Image captured " + value_text(arg.at("imageName")) + ".");
  result.dictionary.set("Result", captured);
  result.text = std::move(captured);
  return result;
}

DriveResult VorlanDriveStarter::screen(const XmlRpcValue& arg) {
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "GetScreen path={}", logged(arg.at("path")));
  forceCloseSession(arg);
  start_session(arg.at("path"));
  const auto host = select_host(arg);
  if (!host) return {};
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "Hosts={}", utils::log::cut(*host));
  execute("connect \"" + *host + "\"");
  XmlRpcValue shot = get_screen(arg);
  end_session(arg.at("path"));
  DriveResult result;
  try {
    const XmlRpcValue& first = item(shot, 0);
    const XmlRpcValue& rectangle = first.at("rectangle");
    first.at("data").as_bytes();  // checked in the order the fields are read
    const std::int64_t width = whole_number(item(rectangle, 2));
    const std::int64_t height = whole_number(item(rectangle, 3));
    XmlRpcValue map = XmlRpcValue::empty_struct();
    map.set("sutName", *host);
    // The pixels (megabytes) move over: the answer itself is sent nowhere, so it needs no copy.
    map.set("data", std::move(*shot.as_array().front().find("data")));
    map.set("width", width);
    map.set("height", height);
    result.dictionary.set("Output", "SUT " + *host + " screen captured.");
    result.dictionary.set("Result", std::move(map));
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Error receiving data: {}, {}", logged(shot),
                        utils::log::cut(e.what()));
    result.dictionary.set("Output", "Error capturing image");
    result.dictionary.set(
        "Result", XmlRpcValue(XmlRpcValue::Struct{
                      {"sutName", *host}, {"data", std::string()}, {"width", 0}, {"height", 0}}));
  }
  result.text = std::move(shot);
  return result;
}

DriveResult VorlanDriveStarter::send(const std::string& cmd, XmlRpcValue arg) {
  try {
    SPDLOG_LOGGER_INFO(utils::log::root(), "Executing on VLF: {}({})", utils::log::cut(cmd),
                       logged(arg));
    DriveResult result;
    bool log_output = true;
    if (cmd == "execute") {
      result.dictionary = execute(arg);
      result.text = stringFromResponse(result.dictionary);
    } else if (cmd == "script") {
      forceCloseSession(arg);
      start_session(path_or_empty(arg));
      result.dictionary = execute(arg.at("script"));
      forceCloseSession(arg);
      result.text = stringFromResponse(result.dictionary);
    } else if (cmd == "ExecuteWithTimeout") {
      result.dictionary = execute_with_timeout(defaultTimeout, arg);
      result.text = stringFromResponse(result.dictionary);
    } else if (cmd == "Update") {
      result.dictionary = update(defaultTimeout);
      result.text = stringFromResponse(result.dictionary);
    } else if (cmd == "CaptureImage") {
      result = capture(std::move(arg));
      log_output = false;
    } else if (cmd == "GetScreen") {
      result = screen(arg);
      log_output = false;
    } else if (cmd == "StartSession") {
      const std::string path = normalised_session_path(arg.as_string());
      std::error_code ignored;
      if (!std::filesystem::exists(utils::path_text::to_path(path), ignored)) {
        throw SessionPathError("Unable to StartSession: path " + path + " does not exist");
      }
      result.text = start_session(path);
    } else if (cmd == "EndSession") {
      result.text = end_session(std::string());
    } else {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Command {} not recognised", utils::log::cut(cmd));
    }
    // The tool's Output is what the agent is for: logged once and whole.
    if (log_output) {
      if (const XmlRpcValue* output = result.dictionary.find("Output")) {
        if (output->is_string()) {
          // Handed over as the message itself, not formatted into one: an output of megabytes
          // is written from where it is, not copied for its log line.
          SPDLOG_LOGGER_INFO(utils::log::root(), spdlog::string_view_t(output->as_string()));
        } else {
          SPDLOG_LOGGER_INFO(utils::log::root(), "{}", value_text(*output));
        }
      }
    }
    return result;
  } catch (const std::exception& e) {
    log_error(std::string("Call to VLF failed: ") + e.what(), e);
    return failure_result(e.what());
  } catch (...) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Call to VLF failed: unknown error");
    return failure_result("unknown error");
  }
}

// ---- text forms ----

std::string VorlanDriveStarter::stringFromResponse(const XmlRpcValue& response) {
  std::string out;
  for (const auto& [key, value] : response.as_struct()) {
    if (key == "Output") {
      if (!value.is_string()) {
        throw XmlRpcTypeError("Output: expected string but found " + value.type_name());
      }
      // Filtered straight into the text: an output of megabytes is not held a third time.
      out.reserve(out.size() + value.as_string().size() + 256);
      out += "Output=";
      appendFilteredOutput(value.as_string(), out);
      out += ", ";
    } else if (key == "Result" && value.is_struct()) {
      out += "Result=";
      for (const auto& [detail, detail_value] : value.as_struct()) {
        out += detail + "=" + value_text(detail_value) + ", ";
      }
    } else {
      out += key + "=" + value_text(value) + ", ";
    }
  }
  return out;
}

std::string VorlanDriveStarter::filterVorlanFunctionalOutput(const std::string& text) {
  std::string out;
  out.reserve(text.size());  // an output of megabytes: one buffer, no line-by-line temporaries
  appendFilteredOutput(text, out);
  return out;
}

void VorlanDriveStarter::appendFilteredOutput(std::string_view text, std::string& out) {
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string::npos ? end : end - start);
    if (!line.starts_with(">>>") && !line.starts_with("<<<")) {
      if (!first) out += '\n';
      // The line without "<" and ">".
      for (std::size_t bracket; (bracket = line.find_first_of("<>")) != std::string_view::npos;
           line.remove_prefix(bracket + 1)) {
        out += line.substr(0, bracket);
      }
      out += line;
      first = false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace agent::drive
