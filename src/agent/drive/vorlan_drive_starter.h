// VorlanDriveStarter: the agent's drive of the test tool, Vorlan Functional. Command side: turns
// server commands into XML-RPC calls on the tool. Process side: starts the tool, relays its output
// to the "vlf" logger, restarts it in RUN mode and quits (or kills) it when the agent ends.
// Thread-safety: `send`, `init_ed` and `enable_cloud_sut` run on the main thread, `close` on the
// close thread; the drive thread is internal. The XML-RPC client serialises its calls itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/drive/drive_config.h"
#include "agent/drive/drive_interface.h"
#include "agent/drive/xmlrpc_value.h"
#include "platform/thread_annotations.h"

namespace platform {
class ChildProcess;
}

namespace agent::drive {

class XmlRpcClient;

// The tool cannot be reached, or it dropped the connection: the message is the text the server
// is given, the cause (nested) the transport's own error.
class VlfCommunicationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "StartSession" named a suite folder that does not exist.
class SessionPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class VorlanDriveStarter : public DriveInterface {
 public:
  // `defaultTimeout`: the time-out, in seconds, passed to "ExecuteWithTimeout" and "Update".
  static constexpr int defaultTimeout = 10;

  // Builds the child's command line and the XML-RPC client for http://127.0.0.1:<port>/; starts
  // nothing. Secrets (`token`, `vlf_client_secret`) are never logged.
  explicit VorlanDriveStarter(DriveConfig config);
  // Stops restarts and, if a child still runs, kills its descendants and the child, then joins
  // the drive thread; a normal shutdown has run `close` and `join` before.
  ~VorlanDriveStarter() override;
  VorlanDriveStarter(const VorlanDriveStarter&) = delete;
  VorlanDriveStarter& operator=(const VorlanDriveStarter&) = delete;

  // ---- Command side ----

  // One remote call with its DEBUG/ERROR log lines and the error translation; returns the remote
  // return value or throws (XmlRpcFault, VlfCommunicationError, XmlRpcError, ...).
  XmlRpcValue xml_rpc_call(const std::string& method_name, std::vector<XmlRpcValue> arguments);

  XmlRpcValue execute(const XmlRpcValue& arg);
  XmlRpcValue execute_with_timeout(int timeout, const XmlRpcValue& arg);
  XmlRpcValue update(int timeout);
  XmlRpcValue start_session(const XmlRpcValue& arg);
  XmlRpcValue end_session(const XmlRpcValue& arg);
  XmlRpcValue capture_image(const XmlRpcValue& arg);
  XmlRpcValue get_screen(const XmlRpcValue& arg);
  XmlRpcValue quit(const XmlRpcValue& arg);

  // Ends the session of `arg`'s suite ("EndSession" with arg.path, or empty text); never throws.
  void forceCloseSession(const XmlRpcValue& arg);

  // Runs one server command; never throws: failures come back as `failure_result`.
  DriveResult send(const std::string& cmd, XmlRpcValue arg) override;

  // The one-line text form of a result dictionary; throws XmlRpcTypeError when `response` is not
  // a struct or its `Output` is not a text.
  static std::string stringFromResponse(const XmlRpcValue& response);
  // Drops the tool's echo lines (">>>", "<<<") and every angle bracket.
  static std::string filterVorlanFunctionalOutput(const std::string& text);
  // The same, appended to `out`.
  static void appendFilteredOutput(std::string_view text, std::string& out);

  // ---- Process side ----

  void enable_cloud_sut() override;
  // Starts the tool the first time it is called (when start_vlf is set); later calls do nothing.
  void init_ed() override;
  // Logs the command line at INFO with the auth token masked.
  void display_vlf_command() const;
  // The drive thread's procedure: start, relay, restart (RUN mode) while vlf_running. A tool
  // that exits quickly is restarted after a growing delay (RestartBackoff); before each start,
  // whatever already answers on the drive port is asked to quit.
  void start_vlf();
  // Quit, wait up to `exit_wait`, then kill every descendant of the child; a child still running
  // `kill_grace` later is killed too.
  void close() override;
  void join() override;

  // Kills every descendant of `parent_pid`, at any depth; the process itself is left alone.
  static void kill_child_processes(int parent_pid);
  // True when `process` has ended within `wait` (10 s unless the timings say otherwise).
  bool wait_for_process_to_exit(platform::ChildProcess& process) const;

  // The child's command line (no secrets in it) and environment (the agent's, plus the client
  // credentials). Exposed for the tests and the start-up log.
  const std::vector<std::string>& vorlanDriveCommand() const { return vorlanDriveCommand_; }
  std::vector<std::string> child_environment() const;

 private:
  // Host selection of "CaptureImage" and "GetScreen": the one connected host's name; with none
  // or several, the session is ended and nullopt returned.
  std::optional<std::string> select_host(const XmlRpcValue& arg);
  DriveResult capture(XmlRpcValue arg);
  DriveResult screen(const XmlRpcValue& arg);

  // Runs one child to its end; how long it ran, or nullopt when it could not be started.
  std::optional<std::chrono::milliseconds> run_child_once();
  // Asks whatever answers on the drive port to quit, then waits (bounded) for the port to be free.
  // False when the drive was closed meanwhile.
  bool free_drive_port();
  // Waits up to `wait`; false as soon as vlf_running is cleared (the drive is closing).
  bool wait_while_running(std::chrono::milliseconds wait) EXCLUDES(process_mutex_);
  std::shared_ptr<platform::ChildProcess> current_process() const EXCLUDES(process_mutex_);

  std::vector<std::string> vorlanDriveCommand_;
  long port_;
  std::string vlf_client_id_;
  std::string vlf_client_secret_;
  platform::Environment environment_;  // the agent's, as start-up read it: the tool's base
  bool should_start_vlf_;
  ExecEnum mode_;
  DriveTimings timings_;
  std::unique_ptr<XmlRpcClient> client_;

  bool cloud_sut_enabled_ = false;  // main thread only
  bool started_ = false;            // main thread only: init_ed has acted

  // `vlf_running` and the current child are written by one thread and read by another; the
  // mutex makes "check the flag, then start a child" atomic against `close`, so a child started
  // in RUN mode can never slip past a close that has already looked.
  mutable platform::Mutex process_mutex_;
  bool vlf_running_ GUARDED_BY(process_mutex_) = false;
  std::shared_ptr<platform::ChildProcess> vorlanDriveProcess_ GUARDED_BY(process_mutex_);
  // Notified when vlf_running_ is cleared, to end the drive thread's waits early.
  std::condition_variable stopped_;

  std::jthread thread_;  // the drive thread; started by init_ed
};

}  // namespace agent::drive
