#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

constexpr std::array<int, 2> kWatchedSignals = {SIGINT, SIGTERM};

// The handler's state. Process-wide because a handler gets no context; lock-free atomics are
// async-signal-safe. Invariant: while wake_fd >= 0 it is the open write end of the live watch's
// pipe, and it is not closed while handlers_running > 0.
std::atomic<int> wake_fd{-1};
std::atomic<int> caught_signal{0};
std::atomic<int> handlers_running{0};
std::atomic<bool> exit_on_repeat{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  int none = 0;
  const bool first = caught_signal.compare_exchange_strong(none, number);
  // _exit is async-signal-safe; nothing else of the program runs after it.
  if (!first && exit_on_repeat.load()) ::_exit(signal_exit_status(number));
  ++handlers_running;
  if (const int fd = wake_fd.load(); fd >= 0) {
    const char byte = static_cast<char>(number);
    // A full pipe already holds a wake-up: a failed write loses nothing that matters.
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  --handlers_running;
  errno = saved_errno;
}

[[noreturn]] void throw_errno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes its descriptor when destroyed.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The write end does not block, so that the handler never waits on a pipe nobody reads.
std::array<int, 2> open_pipe() {
  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) throw_errno(errno, "cannot open the signal pipe");
  for (const int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return ends;
}

// Blocks until a byte (only the handler writes one, the signal's number) or the end of the pipe.
void watch(int read_fd, const StopSignalWatch::Callback& on_signal) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the write end closed: the watch ends
    try {
      on_signal(byte);
    } catch (...) {
      // The callback must not throw; should it, the watch goes on and a second signal still
      // ends the process.
    }
  }
}

}  // namespace

struct StopSignalWatch::Impl {
  // Declaration order is the order of the shutdown in reverse: the write end closes first, which
  // ends the watcher's read; then the watcher is joined; then the read end closes.
  Descriptor read_end;
  std::jthread watcher;
  Descriptor write_end;
  std::array<struct sigaction, kWatchedSignals.size()> previous{};
  std::size_t installed = 0;  // the first `installed` signals carry our handler

  Impl(std::array<int, 2> ends, Callback on_signal) : read_end(ends[0]), write_end(ends[1]) {
    watcher = std::jthread(
        [fd = read_end.get(), on_signal = std::move(on_signal)] { watch(fd, on_signal); });
  }
  ~Impl() {
    restore();
    wake_fd = -1;
    // A handler that started before the restore may still hold the old descriptor; with both
    // atomics sequentially consistent, one that starts later sees -1.
    while (handlers_running.load() != 0) std::this_thread::yield();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void restore() {
    for (; installed > 0; --installed) {
      ::sigaction(kWatchedSignals[installed - 1], &previous[installed - 1], nullptr);
    }
  }
};

StopSignalWatch::StopSignalWatch(Callback on_signal, RepeatedSignal repeated)
    : impl_(std::make_unique<Impl>(open_pipe(), std::move(on_signal))) {
  caught_signal = 0;
  exit_on_repeat = repeated == RepeatedSignal::kExit;
  wake_fd = impl_->write_end.get();
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SA_RESETHAND: a second delivery of the same signal gets the default action.
  if (repeated == RepeatedSignal::kDefaultAction) action.sa_flags |= SA_RESETHAND;
  for (const int number : kWatchedSignals) {
    if (::sigaction(number, &action, &impl_->previous[impl_->installed]) != 0) {
      const int error = errno;
      impl_.reset();  // restores what was installed and ends the watcher
      throw_errno(error, "cannot install a signal handler");
    }
    ++impl_->installed;
  }
}

StopSignalWatch::~StopSignalWatch() = default;

int StopSignalWatch::signal() const { return caught_signal.load(); }

}  // namespace platform
