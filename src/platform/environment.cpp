#include "platform/environment.h"

#include "platform/process.h"

namespace platform {

std::optional<std::string> env_value(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

Environment read_environment() {
  Environment env;
  for (const std::string& entry : current_environment()) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace platform
