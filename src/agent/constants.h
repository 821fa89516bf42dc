// Platform-dependent constants of the agent and the execution modes. Constants only.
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

// Key of the cloud-SUT flag in the server's registration reply.
inline constexpr std::string_view ENABLE_NUV_CLOUD_SUT = "ENABLE_NUV_CLOUD_SUT";

enum class ExecEnum { DESIGN, RUN };

inline constexpr std::string_view to_string(ExecEnum mode) {
  return mode == ExecEnum::DESIGN ? "DESIGN" : "RUN";
}

}  // namespace agent
