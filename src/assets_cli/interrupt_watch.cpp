#include "assets_cli/interrupt_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stop_token>
#include <system_error>

#include "asset_manager/client/cancellation.h"
#include "utils/log.h"

namespace assets_cli {
namespace {

constexpr std::array<int, 2> kWatchedSignals = {SIGINT, SIGTERM};

// The handler's state. Process-wide because a handler gets no context; lock-free atomics are
// async-signal-safe. Invariant: while wake_fd >= 0 it is the open write end of the live watch's
// pipe, and it is not closed while handlers_running > 0.
std::atomic<int> wake_fd{-1};
std::atomic<int> caught_signal{0};
std::atomic<int> handlers_running{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int number) {
  const int saved_errno = errno;
  ++handlers_running;
  int none = 0;
  caught_signal.compare_exchange_strong(none, number);
  if (const int fd = wake_fd.load(); fd >= 0) {
    const char byte = 1;
    // A full pipe already holds a wake-up: a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  --handlers_running;
  errno = saved_errno;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The write end does not block, so that the handler never waits on a pipe nobody reads.
std::array<int, 2> open_pipe() {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) throw_errno("cannot open the interrupt pipe");
  for (const int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return ends;
}

// Blocks until a byte (only the handler writes one) or the end of the pipe arrives.
void watch(int read_fd, asset_manager::Cancellation& cancellation, const std::stop_token& stop) {
  try {
    utils::log::set_thread_name("InterruptWatch");
    while (!stop.stop_requested()) {
      char byte = 0;
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // the write end closed: the watch ends
      cancellation.cancel();
    }
  } catch (...) {
    // cancel() only sets a flag, takes a mutex and wakes the transfer loop; should that fail, the
    // download runs on and a second signal still ends the process.
  }
}

}  // namespace

struct InterruptWatch::PreviousActions {
  std::array<struct sigaction, kWatchedSignals.size()> actions{};
  std::size_t installed = 0;  // the first `installed` signals carry our handler

  void restore() {
    for (; installed > 0; --installed) {
      ::sigaction(kWatchedSignals[installed - 1], &actions[installed - 1], nullptr);
    }
  }
};

InterruptWatch::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

InterruptWatch::InterruptWatch(asset_manager::Cancellation& cancellation)
    : InterruptWatch(cancellation, open_pipe()) {}

InterruptWatch::InterruptWatch(asset_manager::Cancellation& cancellation,
                               std::array<int, 2> pipe_ends)
    : read_end_(pipe_ends[0]),
      write_end_(pipe_ends[1]),
      previous_(std::make_unique<PreviousActions>()) {
  watcher_ = std::jthread([fd = read_end_.get(), &cancellation](const std::stop_token& stop) {
    watch(fd, cancellation, stop);
  });
  caught_signal = 0;
  wake_fd = write_end_.get();
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: a second delivery gets the default action and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int number : kWatchedSignals) {
    if (::sigaction(number, &action, &previous_->actions[previous_->installed]) != 0) {
      const int error = errno;
      previous_->restore();
      wake_fd = -1;
      throw std::system_error(error, std::generic_category(), "cannot install a signal handler");
    }
    ++previous_->installed;
  }
}

InterruptWatch::~InterruptWatch() {
  previous_->restore();
  wake_fd = -1;
  // A handler that started before the restore may still hold the old descriptor; with both
  // atomics sequentially consistent, one that starts later sees -1.
  while (handlers_running.load() != 0) std::this_thread::yield();
  watcher_.request_stop();
  // The members go now: the write end closes (the watcher's read ends), the watcher is joined.
}

int InterruptWatch::signal() const { return caught_signal.load(); }

}  // namespace assets_cli
