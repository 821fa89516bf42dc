// ActionRouter: sends an action message from the server to the handler of its kind: the three
// download actions to the asset handler, every other action to the file actions. Holds no state
// of its own; thread-safety is that of its handlers (the agent calls it on the main thread).
#pragma once

#include <functional>
#include <string_view>

#include "utils/json_text.h"

namespace agent {

// One action message in, its result out (an empty array for an action the handler does not know).
using ActionHandler = std::function<utils::OrderedJson(const utils::OrderedJson& message)>;

// Whether the action name is one of the asset (download) actions.
bool is_asset_action(std::string_view name);

class ActionRouter {
 public:
  // `files` handles the file actions; `assets` the download actions, and may be empty while no
  // asset handler exists, in which case those actions get an empty result.
  ActionRouter(ActionHandler files, ActionHandler assets = {});

  // The result of the message's action. Throws what the chosen handler throws.
  utils::OrderedJson route(const utils::OrderedJson& message) const;

 private:
  ActionHandler files_;
  ActionHandler assets_;
};

}  // namespace agent
