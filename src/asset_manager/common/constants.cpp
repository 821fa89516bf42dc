#include "asset_manager/common/constants.h"

#include <cstdlib>

namespace asset_manager {

std::optional<std::string> SECRET_KEY() {
  const char* value = std::getenv("GIT_SECRET_KEY");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GIT_DIRECTORY() {
  const char* value = std::getenv("GIT_DIRECTORY");
  return value != nullptr ? std::string(value) : std::string("./opt/apt-root/git");
}

}  // namespace asset_manager
