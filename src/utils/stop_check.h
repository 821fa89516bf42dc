// How a long local step (a folder walk, pattern matching, hashing, a file rewrite) learns that
// its caller gave it up: a check it calls between units of work, at least once a second, and
// the error it then throws. Stateless; a StopCheck must be safe to call from the thread that runs
// the step.
#pragma once

#include <functional>
#include <stdexcept>

namespace utils {

// True once the step should end. An empty StopCheck never stops.
using StopCheck = std::function<bool()>;

// A step ended because its StopCheck said so; nothing it was writing reached its final name.
class StoppedError : public std::runtime_error {
 public:
  StoppedError() : std::runtime_error("Stopped") {}
  explicit StoppedError(const char* what) : std::runtime_error(what) {}
};

// Throws StoppedError when `stop` is set and says so.
inline void throw_if_stopped(const StopCheck& stop) {
  if (stop && stop()) throw StoppedError();
}

}  // namespace utils
