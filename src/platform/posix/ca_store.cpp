#include "platform/ca_store.h"

namespace platform {

std::optional<std::string> exported_certificates_file(const Environment& /*env*/) {
  return std::nullopt;  // OpenSSL reads the system's CA bundle itself
}

std::optional<std::string> export_system_certificates(const Environment& /*env*/) {
  return std::nullopt;
}

}  // namespace platform
