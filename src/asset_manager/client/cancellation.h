// Cancellation of a running download: a flag that the transfer loop tests at every wait for the
// network, and a wake-up of that wait so a cancel takes effect at once.
//
// Thread-safety: cancel() and cancelled() are safe from any thread; attach/detach are called by
// the thread that runs the transfers.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

#include "platform/thread_annotations.h"
#include "utils/stop_check.h"

namespace asset_manager {

// A download stopped by its cancellation; files being written keep what they had received.
// A StoppedError, so that a local step given the cancellation as its StopCheck ends the same way.
class DownloadCancelledError : public utils::StoppedError {
 public:
  DownloadCancelledError() : utils::StoppedError("Download cancelled") {}
};

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag and wakes the attached wait, if any.
  void cancel() EXCLUDES(mutex_);
  bool cancelled() const { return cancelled_.load(); }
  // Throws DownloadCancelledError once cancel() was called.
  void throw_if_cancelled() const;
  // A check for local steps (walks, matching, hashing) that says whether cancel() was called;
  // valid while this object lives.
  utils::StopCheck stop_check() const {
    return [this] { return cancelled(); };
  }

  // While attached, cancel() calls `wake` (which must be safe from any thread).
  void attach(std::function<void()> wake) EXCLUDES(mutex_);
  void detach() EXCLUDES(mutex_);

 private:
  std::atomic<bool> cancelled_{false};
  // Guards wake_, so a cancel never calls a wake-up whose transfer loop has ended.
  platform::Mutex mutex_;
  std::function<void()> wake_ GUARDED_BY(mutex_);
};

}  // namespace asset_manager
