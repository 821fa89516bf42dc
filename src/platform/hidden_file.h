// The "hidden" file attribute. Only Windows has one; elsewhere a leading "." hides a name and
// these calls do nothing. Stateless; safe from any thread.
#pragma once

#include <filesystem>

namespace platform {

// Adds the hidden attribute to the file or folder at `path`, keeping its other attributes.
// Windows: throws std::system_error with the Win32 error when the attributes cannot be read or
// set (a missing path included). Other platforms: does nothing.
void set_hidden_attribute(const std::filesystem::path& path);

}  // namespace platform
