#include "platform/ca_store.h"

#include <stdlib.h>

namespace platform {

std::optional<std::string> export_system_certificates(const Environment& /*env*/) {
  return std::nullopt;  // OpenSSL reads the system's CA bundle itself
}

void set_environment_variable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace platform
