// The process environment as a value: read once at start-up and passed down to whatever needs a
// variable, so that no module below the program entry reads the live environment. The functions
// are pure except read_environment, which reads the process's variables.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The process environment as start-up read it (name to value). The comparator is transparent so
// that callers may look names up by string_view.
using Environment = std::map<std::string, std::string, std::less<>>;

// Whether `a` and `b` name the same variable: exactly equal on POSIX; equal but for the case of
// ASCII letters on Windows, which compares variable names that way (GetEnvironmentVariable of
// "http_proxy" finds HTTP_PROXY).
bool same_variable_name(std::string_view a, std::string_view b);

// The entry of `env` that `name` finds as the system would (see same_variable_name): the entry of
// exactly that name first, else on Windows the first of another case. Null when unset.
const Environment::value_type* find_variable(const Environment& env, std::string_view name);

// The value of `name` in `env` (found as find_variable finds it), or nothing when unset.
std::optional<std::string> env_value(const Environment& env, const std::string& name);

// The calling process's variables now. An entry without "=" is left out; the value is everything
// after the first "=". Not safe while another thread changes the environment.
Environment read_environment();

}  // namespace platform
