// InterruptWatch: while one lives, SIGINT and SIGTERM cancel a download instead of ending the
// process. The signal handler only records the signal and writes one byte to a pipe (both
// async-signal-safe); a watcher thread waits on the pipe and calls Cancellation::cancel(), which
// is safe from any thread and wakes the transfer loop. A second delivery of the same signal gets
// the default action (the process ends at once), for a step that a cancel cannot wake, such as a
// REST request waiting out its retries.
//
// Thread-safety: construct and destroy on the thread that runs the command; at most one lives at a
// time, since a signal handler has no context but process-wide state. signal() may be read from
// any thread. POSIX only.
#pragma once

#include <array>
#include <memory>
#include <thread>

namespace asset_manager {
class Cancellation;
}

namespace assets_cli {

// Exit status of a command ended by `signal`, as a shell reports a process that a signal ended.
constexpr int interrupted_exit_status(int signal) { return 128 + signal; }

class InterruptWatch {
 public:
  // Opens the pipe, starts the watcher, then installs the handlers. Throws std::system_error when
  // one of them cannot be set up (nothing is left installed then).
  explicit InterruptWatch(asset_manager::Cancellation& cancellation);
  // Puts the previous handlers back, waits for a handler that is running to leave the pipe alone,
  // then ends and joins the watcher.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal that arrived while the watch lived, 0 when none did.
  int signal() const;

 private:
  // Closes its descriptor when destroyed.
  class Descriptor {
   public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
  };
  struct PreviousActions;

  InterruptWatch(asset_manager::Cancellation& cancellation, std::array<int, 2> pipe_ends);

  // Declaration order is the order of the shutdown in reverse: the write end closes first, which
  // ends the watcher's read; then the watcher is joined; then the read end closes.
  Descriptor read_end_;
  std::jthread watcher_;
  Descriptor write_end_;
  std::unique_ptr<PreviousActions> previous_;
};

}  // namespace assets_cli
