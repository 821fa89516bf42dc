#include "agent/actions/action_router.h"

#include <array>
#include <utility>

namespace agent {
namespace {

// The actions that the asset manager serves; every other name is a file action.
constexpr std::array<std::string_view, 3> kAssetActions = {
    "download_asset", "download_asset_progress", "cancel_download_asset"};

}  // namespace

bool is_asset_action(std::string_view name) {
  for (const auto asset_action : kAssetActions) {
    if (name == asset_action) return true;
  }
  return false;
}

ActionRouter::ActionRouter(ActionHandler files, ActionHandler assets)
    : files_(std::move(files)), assets_(std::move(assets)) {}

utils::OrderedJson ActionRouter::route(const utils::OrderedJson& message) const {
  const auto action = message.find("action");
  const bool asset = message.is_object() && action != message.end() && action->is_string() &&
                     is_asset_action(action->get_ref<const std::string&>());
  if (asset) return assets_ ? assets_(message) : utils::OrderedJson::array();
  return files_ ? files_(message) : utils::OrderedJson::array();
}

}  // namespace agent
