#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// The handler's state: process-wide, as the console gives its handler no context. The console
// runs the handler on a thread of its own; it still only records and wakes, as on POSIX.
std::atomic<HANDLE> wake_event{nullptr};
std::atomic<int> caught_signal{0};
std::atomic<bool> exit_on_repeat{false};
std::atomic<bool> stopping{false};

// Ctrl+C is the console's interrupt; Ctrl+Break, closing the console window, logging off and
// shutting down all ask the program to end.
int signal_of(DWORD control) { return control == CTRL_C_EVENT ? SIGINT : SIGTERM; }

BOOL WINAPI on_console_control(DWORD control) {
  const int number = signal_of(control);
  int none = 0;
  const bool first = caught_signal.compare_exchange_strong(none, number);
  if (!first && exit_on_repeat.load()) std::_Exit(signal_exit_status(number));
  if (!first) return FALSE;  // the default handler ends the process
  if (const HANDLE event = wake_event.load()) SetEvent(event);
  if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
      control == CTRL_SHUTDOWN_EVENT) {
    // Returning from these ends the process at once. Waiting here lets the program's own stop
    // end it instead (the system still ends it after its own time-out).
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

struct StopSignalWatch::Impl {
  HANDLE event = nullptr;
  std::thread watcher;

  explicit Impl(Callback on_signal) {
    // Auto-reset: one wake-up per SetEvent.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot create the signal event");
    }
    watcher = std::thread([this, on_signal = std::move(on_signal)] {
      for (;;) {
        WaitForSingleObject(event, INFINITE);
        if (stopping.load()) return;
        try {
          on_signal(caught_signal.load());
        } catch (...) {
          // The callback must not throw; should it, a second event still ends the process.
        }
      }
    });
  }
  ~Impl() {
    SetConsoleCtrlHandler(&on_console_control, FALSE);
    wake_event = nullptr;
    stopping = true;
    SetEvent(event);
    if (watcher.joinable()) watcher.join();
    CloseHandle(event);
    stopping = false;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

StopSignalWatch::StopSignalWatch(Callback on_signal, RepeatedSignal repeated)
    : impl_(std::make_unique<Impl>(std::move(on_signal))) {
  caught_signal = 0;
  exit_on_repeat = repeated == RepeatedSignal::kExit;
  wake_event = impl_->event;
  if (!SetConsoleCtrlHandler(&on_console_control, TRUE)) {
    const auto error = static_cast<int>(GetLastError());
    impl_.reset();
    throw std::system_error(error, std::system_category(), "cannot install a console handler");
  }
}

StopSignalWatch::~StopSignalWatch() = default;

int StopSignalWatch::signal() const { return caught_signal.load(); }

}  // namespace platform
