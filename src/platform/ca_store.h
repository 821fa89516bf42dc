// The CA bundle of the TLS clients: the one the user names in the environment, or the system
// certificate store as a PEM bundle where the platform's TLS stack does not read the store itself
// (Windows). Call from one thread at a time (start-up).
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"

namespace platform {

// The bundle named by SSL_CERT_FILE in `env` when that is set and not empty; else nothing, which
// the TLS clients take as the system store.
std::optional<std::string> ca_bundle_file(const Environment& env);

// Writes the trusted root certificates of the system store to a PEM file in the per-user data
// folder and returns its path; nothing on platforms whose TLS stack reads the store itself.
// Throws std::runtime_error when the store cannot be exported.
std::optional<std::string> export_system_certificates(const Environment& env);

}  // namespace platform
