// The dispatcher: decodes each server message and takes the one path that fits it (registration,
// script, script file, screen, capture, other commands, file actions), calling the test-tool drive
// and sending the reply in that path's shape. Main thread only, one message at a time.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "agent/drive/drive_interface.h"
#include "agent/drive/xmlrpc_value.h"
#include "utils/json_text.h"

namespace agent {

// A message that cannot be handled (wrong shape, wrong types, unreadable script file, ...). The
// link reports it; no reply goes out for that message.
class DispatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The date clean-up: every "RunDate" member of the dictionary, at any depth of nested
// dictionaries (not lists), becomes its value's text form. In place.
void cleanDictForJSON(drive::XmlRpcValue& dictionary);

// The encoded result dictionary: the cleaned dictionary as compact ASCII JSON, in base64 with the
// URL-safe alphabet and "=" padding. Throws XmlRpcTypeError for a value JSON cannot hold.
std::string encode_result_dictionary(drive::XmlRpcValue dictionary);

// The PNG file of the screen in the dictionary's `Result` (`width`, `height`, `data`: RGB bytes).
// An empty text, with a WARNING, for the tool's capture error (width or height 0). Throws
// DispatchError, XmlRpcTypeError or utils::PngError when it is missing or short.
std::string sutScreenSave(const drive::XmlRpcValue& dictionary);

// What the dispatcher needs from Top besides the drive.
struct DispatchHooks {
  // Sends one reply (the identity is merged by the link); throws when the link has ended.
  std::function<void(utils::OrderedJson)> send;
  // Ends the agent (Top.close).
  std::function<void()> close;
  // Optional: notes a "StartSession" (image handling).
  std::function<void(const utils::OrderedJson& message)> session_setup;
  // Optional: embeds the images a generic command's result names and rewrites their names in
  // both results; returns the image map. Never throws.
  std::function<utils::OrderedJson(drive::DriveResult& result)> embed_images;
  // Optional: runs a file or asset action message; returns its result (an empty array for an
  // action it does not know).
  std::function<utils::OrderedJson(const utils::OrderedJson& message)> run_action;
};

class Dispatcher {
 public:
  // `executionMode` is "DESIGN" or "RUN"; `vlfgui` the settings' value. `drive` outlives this.
  Dispatcher(drive::DriveInterface& drive, std::string executionMode, bool vlfgui,
             DispatchHooks hooks);

  // Handles one received text to its end. Throws for a message that cannot be handled, a message
  // nested deeper than utils::kMaxJsonNesting among them (refused before it is parsed).
  void wsMessageReceived(const std::string& message);

 private:
  void registration(const utils::OrderedJson& message);
  void script(const utils::OrderedJson& message, const utils::OrderedJson& ident);
  void script_file(const utils::OrderedJson& message, const utils::OrderedJson& ident);
  void command(const utils::OrderedJson& message, const utils::OrderedJson& ident);
  // The reply to a command in its shape; images are embedded only for a result from the tool.
  void command_reply(const utils::OrderedJson& message, const utils::OrderedJson& ident,
                     const std::string& cmd, drive::DriveResult result, bool from_tool);
  void action(const utils::OrderedJson& message, const utils::OrderedJson& ident);
  // Sends the reply `send_reply` shapes from the tool's result; when that reply would not fit in a
  // frame, logs an ERROR line and sends the reply shaped from the drive's failure result instead
  // (which fails the message in turn should even that not fit).
  void answer(drive::DriveResult result,
              const std::function<void(drive::DriveResult, bool from_tool)>& send_reply);
  // The reply of most paths: with `deferred` it goes first, then the identifier, then the value;
  // without it the value comes first.
  void reply(const utils::OrderedJson& message, const utils::OrderedJson& ident,
             const std::string& key, utils::OrderedJson value);

  drive::DriveInterface& drive_;
  std::string executionMode_;
  bool vlfgui_;
  DispatchHooks hooks_;
};

}  // namespace agent
