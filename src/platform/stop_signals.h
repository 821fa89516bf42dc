// StopSignalWatch: turns the signals that ask a program to stop (SIGINT and SIGTERM; on Windows
// the console's Ctrl+C, Ctrl+Break and close events) into calls on a watcher thread, where a
// program may log, lock and wake its own threads. The handler itself only records the signal and
// wakes the watcher, both async-signal-safe.
//
// Thread-safety: construct and destroy on one thread; at most one watch lives at a time, since a
// signal handler has no context but process-wide state. signal() may be read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// What a stop signal does while an earlier one is being handled.
enum class RepeatedSignal {
  kDefaultAction,  // a second delivery of the same signal gets its default action (ends the
                   // process)
  kExit,           // any second stop signal ends the process at once, exit status 128 + its number
};

// Exit status of a process ended by `signal`, as a shell reports one that a signal ended.
constexpr int signal_exit_status(int signal) { return 128 + signal; }

// "SIGINT", "SIGTERM", or "signal N" for another number.
std::string signal_name(int signal);

class StopSignalWatch {
 public:
  // Called on the watcher thread with the signal's number, once per delivery that the watch
  // takes; it must not throw.
  using Callback = std::function<void(int signal)>;

  // Starts the watcher, then installs the handlers. Throws std::system_error when one of them
  // cannot be set up (nothing is left installed then).
  StopSignalWatch(Callback on_signal, RepeatedSignal repeated);
  // Puts the previous handlers back, waits for a handler that is running to finish, then ends and
  // joins the watcher. A callback that is running is waited for.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  // The first signal that arrived while the watch lived, 0 when none did.
  int signal() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
