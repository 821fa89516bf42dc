#include "asset_manager/common/constants.h"

namespace asset_manager {

std::optional<std::string> SECRET_KEY(const platform::Environment& env) {
  return platform::env_value(env, "GIT_SECRET_KEY");
}

std::string GIT_DIRECTORY(const platform::Environment& env) {
  return platform::env_value(env, "GIT_DIRECTORY").value_or("./opt/apt-root/git");
}

}  // namespace asset_manager
