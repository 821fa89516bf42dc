#include "platform/paths.h"

namespace platform {

std::optional<std::string> env_value(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
