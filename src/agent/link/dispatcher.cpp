#include "agent/link/dispatcher.h"

#include "agent/link/action_reply.h"
#include "agent/link/websocket_connection.h"
#include "agent/settings/execution_mode.h"
#include "utils/base64.h"
#include "utils/log.h"
#include "utils/png.h"
#include "utils/text.h"

namespace agent {
namespace {

// Key of the cloud-SUT flag in the server's registration reply.
constexpr std::string_view ENABLE_NUV_CLOUD_SUT = "ENABLE_NUV_CLOUD_SUT";

using drive::XmlRpcValue;
using utils::OrderedJson;

// Python's truth of a JSON value: null, false, 0, and empty texts, arrays and objects are false.
bool truthy(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return false;
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::int64_t>() != 0;
    case OrderedJson::value_t::number_float:
      return value.get<double>() != 0.0;
    case OrderedJson::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case OrderedJson::value_t::array:
    case OrderedJson::value_t::object:
    case OrderedJson::value_t::binary:
      return !value.empty();
    case OrderedJson::value_t::discarded:
      break;
  }
  return false;
}

// A value as the drive gets it: texts bare, anything else as compact JSON.
std::string plain_text(const OrderedJson& value) {
  return value.is_string() ? value.get<std::string>() : utils::compact_text(value);
}

// plain_text as log lines show it: cut to utils::log::kMaxLoggedBytes, never built whole.
std::string logged_plain_text(const OrderedJson& value) {
  if (value.is_string()) return utils::log::cut(value.get_ref<const std::string&>());
  utils::TextStart start = utils::compact_text_start(value, utils::log::kMaxLoggedBytes);
  return utils::log::with_cut_note(std::move(start.text), start.full_size);
}

// A received frame as DEBUG lines show it: indented like the wire frames, cut.
std::string logged_frame(const OrderedJson& message) {
  utils::TextStart start = utils::wire_text_start(message, utils::log::kMaxLoggedBytes);
  return utils::log::with_cut_note(std::move(start.text), start.full_size);
}

constexpr const char* kIdentKey = "vorlanDriveMsgIdent";

// The identifier the replies echo: 0 when the message has none, a number as the exact text it
// came in (a double or a 64-bit integer would change "18446744073709551616", "1e-400" or "-0"),
// anything else as it is. A number that writes back as it came stays a plain number.
OrderedJson echoed_ident(const OrderedJson& message, std::string_view text) {
  const auto found = message.find(kIdentKey);
  if (found == message.end()) return OrderedJson(0);
  if (found->is_number()) {
    const auto number = utils::top_level_number_text(text, kIdentKey);
    if (number && *number != utils::compact_text(*found)) return utils::number_text_value(*number);
  }
  return *found;
}

// A JSON member that must be there (a KeyError in the server's terms).
const OrderedJson& member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) {
    throw DispatchError(std::string("cannot read '") + key + "' from a JSON " + object.type_name());
  }
  const auto found = object.find(key);
  if (found == object.end()) throw DispatchError(std::string("'") + key + "'");
  return *found;
}

const std::string& text_member(const OrderedJson& object, const char* key) {
  const OrderedJson& value = member(object, key);
  if (!value.is_string()) {
    throw DispatchError(std::string("'") + key + "' must be a text, not " + value.type_name());
  }
  return value.get_ref<const std::string&>();
}

// Text form of a "RunDate" value: a date-time as received, a text unchanged.
std::string run_date_text(const XmlRpcValue& value) {
  if (value.is_datetime()) return value.as_datetime().text;
  if (value.is_string()) return value.as_string();
  if (value.is_int()) return std::to_string(value.as_int());
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  if (value.is_double()) return utils::python_float_text(value.as_double());
  return utils::compact_text(value.to_json());
}

std::uint32_t dimension(const XmlRpcValue& screen, const char* key) {
  const std::int64_t value = screen.at(key).as_int();
  if (value < 0 || value > std::int64_t{UINT32_MAX}) {
    throw DispatchError(std::string("screen ") + key + " out of range: " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

// Length of a text result as Python's len() sees it; other types have none.
std::size_t result_length(const XmlRpcValue& text) {
  if (text.is_string() || text.is_array() || text.is_struct()) return text.size();
  throw DispatchError("object of type '" + text.type_name() + "' has no len()");
}

}  // namespace

void cleanDictForJSON(XmlRpcValue& dictionary) {
  // Iterative: the dictionary is the tool's answer, as deep as the tool makes it.
  std::vector<XmlRpcValue*> pending{&dictionary};
  while (!pending.empty()) {
    XmlRpcValue* current = pending.back();
    pending.pop_back();
    if (!current->is_struct()) continue;
    for (auto& [key, value] : current->as_struct()) {
      if (key == "RunDate") {
        value = XmlRpcValue(run_date_text(value));
      } else if (value.is_struct()) {
        pending.push_back(&value);
      }
    }
  }
}

std::string encode_result_dictionary(XmlRpcValue dictionary) {
  // Each form is dropped as soon as the next is made: with a script output of megabytes, no more
  // than two of them are held at once.
  cleanDictForJSON(dictionary);
  OrderedJson json = dictionary.to_json();
  dictionary = XmlRpcValue();
  std::string text = utils::compact_text(json);
  json = nullptr;
  return utils::base64url_encode(text);
}

std::string sutScreenSave(const XmlRpcValue& dictionary) {
  const XmlRpcValue& screen = dictionary.at("Result");
  const std::uint32_t width = dimension(screen, "width");
  const std::uint32_t height = dimension(screen, "height");
  if (width == 0 || height == 0) {
    // The tool's capture error: no PNG can be made, and the server still waits for the reply.
    SPDLOG_LOGGER_WARN(utils::log::root(), "No screen captured ({}x{}); sending an empty screen",
                       width, height);
    return {};
  }
  const XmlRpcValue& data = screen.at("data");
  const std::string& pixels = data.is_string() ? data.as_string() : data.as_bytes().data;
  return utils::encode_png_rgb8(pixels, width, height);
}

Dispatcher::Dispatcher(drive::DriveInterface& drive, std::string executionMode, bool vlfgui,
                       DispatchHooks hooks)
    : drive_(drive),
      executionMode_(std::move(executionMode)),
      vlfgui_(vlfgui),
      hooks_(std::move(hooks)) {}

void Dispatcher::wsMessageReceived(const std::string& text) {
  const auto& log = utils::log::root();
  // nlohmann's parser is iterative, but what is done with a value afterwards (copies, log and
  // reply texts, the XML-RPC conversion) walks it recursively: a deeper value is never built.
  if (utils::json_nesting_depth(text) > utils::kMaxJsonNesting) {
    throw DispatchError("message of " + std::to_string(text.size()) +
                        " bytes is nested deeper than " + std::to_string(utils::kMaxJsonNesting) +
                        " levels");
  }
  OrderedJson message;
  try {
    message = OrderedJson::parse(text);
  } catch (const OrderedJson::parse_error&) {
    if (log->should_log(spdlog::level::debug)) {
      SPDLOG_LOGGER_DEBUG(log, "Received from server \"{}\"", utils::log::cut(text));
    }
    return;
  }
  if (log->should_log(spdlog::level::debug)) {
    SPDLOG_LOGGER_DEBUG(log, "Received from server\n{}", logged_frame(message));
  }
  if (!message.is_object()) {
    throw DispatchError(std::string("message is a JSON ") + message.type_name() +
                        ", not an object");
  }

  const OrderedJson ident = echoed_ident(message, text);

  if (const auto error = message.find("error"); error != message.end()) {
    SPDLOG_LOGGER_ERROR(log, "ERROR {}", logged_plain_text(*error));
    hooks_.close();
    return;
  }
  if (message.contains("registered")) return registration(message);

  const auto cmd = message.find("cmd");
  const auto arg = message.find("arg");
  const bool has_cmd = cmd != message.end();
  const bool has_arg = arg != message.end();
  if (has_cmd && *cmd == "script") return script(message, ident);
  if (has_cmd && *cmd == "scriptFile" && has_arg && arg->is_object() && arg->contains("path")) {
    return script_file(message, ident);
  }
  if (has_cmd && has_arg) return command(message, ident);
  if (message.contains("action")) return action(message, ident);
}

void Dispatcher::registration(const OrderedJson& message) {
  const OrderedJson& flags = member(message, "flags");
  const OrderedJson& cloud_sut = member(flags, ENABLE_NUV_CLOUD_SUT.data());
  if (truthy(cloud_sut) && executionMode_ == to_string(ExecEnum::DESIGN) && vlfgui_) {
    drive_.enable_cloud_sut();
  }
  drive_.init_ed();
}

void Dispatcher::script(const OrderedJson& message, const OrderedJson& ident) {
  answer(drive_.send("script", XmlRpcValue::from_json(member(message, "arg"))),
         [&](drive::DriveResult result, bool) {
           reply(message, ident, "result", encode_result_dictionary(std::move(result.dictionary)));
         });
}

void Dispatcher::script_file(const OrderedJson& message, const OrderedJson& ident) {
  const OrderedJson& arg = message.at("arg");
  const std::string& folder = text_member(arg, "path");
  const std::string& name = text_member(arg, "scriptFile");
  const std::string path =
      folder.empty() || folder.ends_with('/') ? folder + name : folder + "/" + name;
  // The platform's default text reading: UTF-8, universal line ends, a byte-order mark kept.
  const std::string bytes = utils::text::read_bytes(path);
  if (const auto bad = utils::text::first_invalid_utf8(bytes)) {
    throw DispatchError("script file " + path + " is not valid UTF-8 at byte " +
                        std::to_string(*bad));
  }
  XmlRpcValue script_arg = XmlRpcValue::empty_struct();
  script_arg.set("path", folder);
  script_arg.set("script", utils::text::fold_line_ends(bytes));
  answer(drive_.send("script", std::move(script_arg)), [&](drive::DriveResult result, bool) {
    reply(message, ident, "result", result.text.to_json());
  });
}

void Dispatcher::command(const OrderedJson& message, const OrderedJson& ident) {
  const std::string cmd = plain_text(message.at("cmd"));
  const OrderedJson& arg_json = message.at("arg");
  SPDLOG_LOGGER_INFO(utils::log::root(), "Performing CMD {}", utils::log::cut(cmd));
  XmlRpcValue arg;
  if (cmd == "ExecuteWithTimeout") {
    if (!arg_json.is_string()) {
      throw DispatchError(std::string("ExecuteWithTimeout needs base64 text, not ") +
                          arg_json.type_name());
    }
    arg =
        XmlRpcValue(XmlRpcValue::Bytes{utils::base64_decode_lenient(arg_json.get<std::string>())});
  } else {
    arg = XmlRpcValue::from_json(arg_json);
  }
  if (hooks_.session_setup) hooks_.session_setup(message);

  answer(drive_.send(cmd, std::move(arg)), [&](drive::DriveResult result, bool from_tool) {
    command_reply(message, ident, cmd, std::move(result), from_tool);
  });
}

void Dispatcher::command_reply(const OrderedJson& message, const OrderedJson& ident,
                               const std::string& cmd, drive::DriveResult result, bool from_tool) {
  if (cmd == "GetScreen") {
    return reply(message, ident, "sutscreen",
                 utils::base64_encode(sutScreenSave(result.dictionary)));
  }
  if (cmd == "CaptureImage") return reply(message, ident, "result", result.dictionary.to_json());

  OrderedJson images =
      from_tool && hooks_.embed_images ? hooks_.embed_images(result) : OrderedJson::object();
  if (result_length(result.text) > 0) {
    result.text = XmlRpcValue();  // not sent: the dictionary is, and it may be as large
    OrderedJson out = utils::object_with_room(3);
    out["msg"] = encode_result_dictionary(std::move(result.dictionary));
    out["vorlanDriveMsgIdent"] = ident;
    out["images"] = std::move(images);
    return hooks_.send(std::move(out));
  }
  if (message.contains("deferred")) return reply(message, ident, "msg", result.text.to_json());
  OrderedJson out = OrderedJson::object();
  out["msg"] = "No data here";
  out["vorlanDriveMsgIdent"] = ident;
  hooks_.send(std::move(out));
}

void Dispatcher::action(const OrderedJson& message, const OrderedJson& ident) {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Performing Action {}",
                     logged_plain_text(message.at("action")));
  OrderedJson result = hooks_.run_action ? hooks_.run_action(message) : OrderedJson::array();
  // A reply too large for a frame fails the message like any other action error.
  if (auto out = action_reply(message, ident, std::move(result))) hooks_.send(std::move(*out));
}

void Dispatcher::answer(drive::DriveResult result,
                        const std::function<void(drive::DriveResult, bool from_tool)>& send_reply) {
  try {
    send_reply(std::move(result), true);
  } catch (const FrameTooLargeError& error) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}; answering with a failure result instead",
                        error.what());
    send_reply(drive::failure_result(error.what()), false);
  }
}

void Dispatcher::reply(const OrderedJson& message, const OrderedJson& ident, const std::string& key,
                       OrderedJson value) {
  OrderedJson out = utils::object_with_room(3);
  if (const auto deferred = message.find("deferred"); deferred != message.end()) {
    out["deferred"] = *deferred;
    out["vorlanDriveMsgIdent"] = ident;
    out[key] = std::move(value);
  } else {
    out[key] = std::move(value);
    out["vorlanDriveMsgIdent"] = ident;
  }
  hooks_.send(std::move(out));
}

}  // namespace agent
