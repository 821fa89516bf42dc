// The process environment as a value: read once at start-up and passed down to whatever needs a
// variable, so that no module below the program entry reads the live environment. The functions
// are pure except read_environment, which reads the process's variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace platform {

// The process environment as start-up read it (name to value). The comparator is transparent so
// that callers may look names up by string_view.
using Environment = std::map<std::string, std::string, std::less<>>;

// The value of `name` in `env`, or nothing when unset.
std::optional<std::string> env_value(const Environment& env, const std::string& name);

// The calling process's variables now. An entry without "=" is left out; the value is everything
// after the first "=". Not safe while another thread changes the environment.
Environment read_environment();

}  // namespace platform
