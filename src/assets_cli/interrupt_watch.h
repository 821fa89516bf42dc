// InterruptWatch: while one lives, SIGINT and SIGTERM (Ctrl+C and the console's close on Windows)
// cancel a transfer instead of ending the process. The signal reaches a watcher thread (see
// platform::StopSignalWatch), which calls Cancellation::cancel(): safe from any thread, it wakes
// the transfer loop, and the REST client's stop check (the cancellation's, while the watch lives)
// gives up the request in hand within a second, its wait between retries (back-off, Retry-After)
// included. A second delivery of the same signal gets the default action (the process ends at
// once), for a step that a cancel cannot wake.
//
// Thread-safety: construct and destroy on the thread that runs the command (the thread that sends
// the client's requests); at most one lives at a time. signal() may be read from any thread.
#pragma once

#include "platform/stop_signals.h"

namespace asset_manager {
class AssetManagerClient;
class Cancellation;
}  // namespace asset_manager

namespace assets_cli {

// Exit status of a command ended by `signal`, as a shell reports a process that a signal ended.
constexpr int interrupted_exit_status(int signal) { return platform::signal_exit_status(signal); }

class InterruptWatch {
 public:
  // Gives `client` the cancellation's stop check until the watch ends (it then has none). Throws
  // std::system_error when the handlers cannot be set up (nothing is left installed then).
  InterruptWatch(asset_manager::Cancellation& cancellation,
                 asset_manager::AssetManagerClient& client);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The first signal that arrived while the watch lived, 0 when none did.
  int signal() const { return watch_.signal(); }

 private:
  asset_manager::AssetManagerClient& client_;
  platform::StopSignalWatch watch_;
};

}  // namespace assets_cli
