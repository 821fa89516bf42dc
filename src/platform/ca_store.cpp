#include "platform/ca_store.h"

namespace platform {

std::optional<std::string> ca_bundle_file(const Environment& env) {
  auto bundle = env_value(env, "SSL_CERT_FILE");
  if (bundle && bundle->empty()) return std::nullopt;
  return bundle;
}

}  // namespace platform
