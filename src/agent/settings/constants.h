// Defaults of the agent's settings that depend on the platform. Constants only.
#pragma once

#include <string_view>

namespace agent {

inline constexpr long DEFAULT_VORLANDRIVE_PORT = 5400;

#if defined(_WIN32)
inline constexpr std::string_view DEFAULT_VORLANDRIVE_EXECUTABLE =
    "C:/Program Files/vorLan/vorlan.bat";
#elif defined(__linux__)
inline constexpr std::string_view DEFAULT_VORLANDRIVE_EXECUTABLE = "/usr/local/bin/runscript";
#else
inline constexpr std::string_view DEFAULT_VORLANDRIVE_EXECUTABLE =
    "/Applications/Vorlan.app/Contents/MacOS/Vorlan";
#endif

}  // namespace agent
