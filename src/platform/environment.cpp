#include "platform/environment.h"

#include <algorithm>

#include "platform/process.h"

namespace platform {

bool same_variable_name(std::string_view a, std::string_view b) {
#if defined(_WIN32)
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
#else
  return a == b;
#endif
}

const Environment::value_type* find_variable(const Environment& env, std::string_view name) {
  if (const auto it = env.find(name); it != env.end()) return &*it;
#if defined(_WIN32)
  for (const auto& entry : env) {
    if (same_variable_name(entry.first, name)) return &entry;
  }
#endif
  return nullptr;
}

std::optional<std::string> env_value(const Environment& env, const std::string& name) {
  const auto* entry = find_variable(env, name);
  if (entry == nullptr) return std::nullopt;
  return entry->second;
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
