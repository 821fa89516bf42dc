// StopRequest: the agent's record of a stop signal. The signal watcher thread sets it; the main
// thread polls it between steps, sleeps on it, and has it wake the link it is waiting on.
// Thread-safety: every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>

#include "platform/thread_annotations.h"

namespace agent {

// Ends start-up (or a wait of the main loop) because a stop signal arrived.
class StopRequested : public std::exception {
 public:
  explicit StopRequested(int signal) : signal_(signal) {}
  const char* what() const noexcept override { return "stop requested"; }
  int signal() const { return signal_; }

 private:
  int signal_;
};

class StopRequest {
 public:
  // Records `signal` (the first one counts), wakes the sleepers and calls the waker.
  void request(int signal) EXCLUDES(mutex_);
  // The signal that asked for the stop, 0 while none did.
  int signal() const EXCLUDES(mutex_);
  bool requested() const { return signal() != 0; }
  // Throws StopRequested once a stop was requested.
  void throw_if_requested() const;
  // Waits `wait`, or less when a stop is requested meanwhile; true when it was.
  bool wait_for(std::chrono::milliseconds wait) const EXCLUDES(mutex_);
  // Called (on the requesting thread, under this object's lock) by a request made while it is
  // set; replaced or cleared (nullptr) at any time. Once the setter has returned, an earlier
  // waker is no longer running and will not be called again.
  void set_waker(std::function<void()> waker) EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  mutable std::condition_variable changed_;
  int signal_ GUARDED_BY(mutex_) = 0;
  std::function<void()> waker_ GUARDED_BY(mutex_);
};

}  // namespace agent
