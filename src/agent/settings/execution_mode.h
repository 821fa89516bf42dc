// The execution mode of the agent and of the test tool it starts: DESIGN (a person authors
// scripts) or RUN (the server runs suites). A value type only; used by settings, drive and link.
#pragma once

#include <string_view>

namespace agent {

enum class ExecEnum { DESIGN, RUN };

inline constexpr std::string_view to_string(ExecEnum mode) {
  return mode == ExecEnum::DESIGN ? "DESIGN" : "RUN";
}

}  // namespace agent
