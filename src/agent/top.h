// Top: the agent's top-level object. Holds the identity, owns the websocket link, the drive of the
// test tool and the result images, runs the reconnect loop and hands each server message to the
// dispatcher. Main thread only, except the close thread that `close` starts; that thread is
// joined before Top is destroyed, so nothing of the agent runs after `run_top` has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/actions/action_router.h"
#include "agent/actions/result_images.h"
#include "agent/downloads/download_controller.h"
#include "agent/drive/drive_config.h"
#include "agent/drive/drive_interface.h"
#include "agent/link/agent_identity.h"
#include "agent/link/dispatcher.h"
#include "agent/link/websocket_connection.h"
#include "agent/settings/agent_settings.h"
#include "agent/stop_request.h"
#include "platform/environment.h"
#include "platform/thread_annotations.h"

namespace agent {

// Seams for the tests and what start-up hands over; the defaults are the production ones.
struct TopOptions {
  std::shared_ptr<drive::DriveInterface> drive{};  // null: Top::createVorlanDriveStarter(settings)
  std::function<void(std::chrono::seconds)> sleeper{};  // null: sleep the calling thread
  LinkTimings timings{};
  std::optional<std::string> ca_bundle{};    // trusted certificates of the link; none: system store
  std::size_t frame_limit = kMaxFrameBytes;  // the largest frame sent; tests lower it
  // Serves the download actions; started when Top runs, stopped when it closes. None: the
  // download actions get an empty result.
  std::shared_ptr<downloads::AssetController> downloads{};
  // Set by a stop signal: the connection in hand goes away after the message being handled, the
  // reconnect wait ends early, and the agent closes as when the server ends it. None: no signal
  // stops Top.
  std::shared_ptr<StopRequest> stop{};
  // The environment start-up read: the link's proxy settings and the test tool's environment come
  // from it. None: the process's own, read as each connection starts and when Top is built.
  std::optional<platform::Environment> environment{};
};

class Top {
 public:
  // Cap of the reconnect back-off, in seconds.
  static constexpr int MAX_BACKOFF_TIME = 32;

  using Sleeper = std::function<void(std::chrono::seconds)>;

  // Builds the identity record (and logs the connecting line), the drive and the first link.
  // Connects nothing.
  explicit Top(const AgentSettings& settings, TopOptions options = {});
  ~Top();
  Top(const Top&) = delete;
  Top& operator=(const Top&) = delete;

  // The identity from the settings, with the machine's address and domain name when the settings
  // give no environment name; logs the connecting line.
  static AgentIdentity make_identity(const AgentSettings& settings);
  // What the drive needs of the settings, the identity and the environment start-up read.
  static drive::DriveConfig drive_config(const AgentSettings& settings,
                                         const AgentIdentity& identity,
                                         platform::Environment environment);
  static std::shared_ptr<drive::DriveInterface> createVorlanDriveStarter(
      const AgentSettings& settings, const AgentIdentity& identity,
      platform::Environment environment);

  // The main loop: one connection at a time, reopened after the back-off, until `close` or a
  // stop request.
  void run();
  void prepare_socket();
  void wsMessageReceived(const std::string& message);
  void wsOpen();
  void wsClosed();
  // Ends the agent: no reconnect, link closed, the test tool quit on the close thread (started
  // once, however often the server asks).
  void close();
  // Ends the agent after a stop signal: the link has gone away already; no reconnect, the
  // downloads stopped and the test tool quit on the close thread, as in `close`.
  void stop();

  // Waits until the drive thread has ended.
  void join_drive();
  // Waits until the close thread (if any) has ended. The destructor does it too.
  void join_close();

  const AgentIdentity& identity() const { return identity_; }
  ImageHandling& images() { return images_; }
  int connection_backoff() const { return connection_backoff_; }
  bool shutting_down() const { return shutting_down_; }

 private:
  AgentIdentity identity_;
  bool vlfgui_;
  std::shared_ptr<drive::DriveInterface> drive_;
  std::shared_ptr<downloads::AssetController> downloads_;
  ImageHandling images_;
  Sleeper sleeper_;
  LinkOptions link_options_;
  ActionRouter actions_;
  Dispatcher dispatcher_;
  std::shared_ptr<StopRequest> stop_;
  // Replaced by the main thread only; the stop request's waker reads it from the signal watcher
  // thread, so the replacement and that read hold link_mutex_. The main thread's own reads need
  // no lock (nothing else writes it): they go through main_thread_link.
  platform::Mutex link_mutex_;
  std::unique_ptr<WebSocketConnection> webSocketConnection_ GUARDED_BY(link_mutex_);
  int connection_backoff_ = 1;
  bool shutting_down_ = false;
  // Starts the close thread (once) and stops the downloads; shared by `close` and `stop`.
  void end_agent();
  // The current connection, for the main thread only (see webSocketConnection_): the check
  // cannot tell threads apart, so it is told here.
  WebSocketConnection& main_thread_link() NO_THREAD_SAFETY_ANALYSIS {
    return *webSocketConnection_;
  }
  // Last, so that it is joined first when Top is destroyed, while everything it may touch lives.
  std::jthread close_thread_;
};

// Start-up's last steps: builds Top, runs it until the server ends the agent, then waits for the
// drive thread and the close thread, so that none outlives `main`. Returns the exit status, 0.
int run_top(const AgentSettings& settings, TopOptions options = {});

}  // namespace agent
