// The system certificate store as a PEM bundle for the TLS clients, where the platform's TLS stack
// does not read the store itself (Windows). Call from one thread at a time (start-up).
#pragma once

#include <optional>
#include <string>

#include "platform/paths.h"

namespace platform {

// Writes the trusted root certificates of the system store to a PEM file in the per-user data
// folder and returns its path; nothing on platforms whose TLS stack reads the store itself.
// Throws std::runtime_error when the store cannot be exported.
std::optional<std::string> export_system_certificates(const Environment& env);

// Sets a variable of this process's environment, seen by libraries and by child processes.
void set_environment_variable(const std::string& name, const std::string& value);

}  // namespace platform
