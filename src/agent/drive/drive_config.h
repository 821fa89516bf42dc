// DriveConfig: what the drive of the test tool needs from the agent's settings, with named fields.
// Built once by the agent's root from the settings; a plain value, safe to copy between threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/drive/frame_limit.h"
#include "agent/settings/execution_mode.h"
#include "platform/environment.h"

namespace agent::drive {

// Time-out of every connect and every wait for data on the XML-RPC connection to the tool (no
// byte either way for this long), timed by our own clock to within a second.
inline constexpr std::chrono::milliseconds XMLRPC_TIMEOUT = std::chrono::seconds(30);
// The largest answer taken from the tool. What it holds travels on to the server in one reply,
// mostly base64-encoded (4 bytes for every 3), so a larger answer could only fit a frame if it
// were mostly markup; refusing it before it is decoded keeps the memory of decoding, converting
// and encoding it to a small multiple of this.
inline constexpr std::size_t kMaxToolAnswerBytes = kMaxFrameBytes / 4 * 3;
// How long `close` waits for the tool to end after "Quit" before killing its processes.
inline constexpr std::chrono::milliseconds kQuitExitWait = std::chrono::seconds(10);
// After its descendants were killed, how long the tool gets to end by itself (a launcher whose
// children are gone usually does) before it is killed too. Without that last kill, a tool that
// ignores Quit and has no child (the drive executable being the tool itself) would outlive the
// agent's close, and the agent would wait for it forever.
inline constexpr std::chrono::milliseconds kToolKillGrace = std::chrono::seconds(5);
// Before a start, something already answering on the drive port (a tool left from an agent that
// was killed) is asked to quit; the start then waits this long at most for the port to be free,
// looking again at each poll interval.
inline constexpr std::chrono::milliseconds kPortFreeWait = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kPortPollInterval = std::chrono::milliseconds(100);
// RUN mode: a tool that exits before it has run kNormalRun is restarted after a delay that starts
// at kFirstRestartDelay and doubles with each quick exit up to kMaxRestartDelay; a tool that ran
// that long is restarted at once and the delay starts again from the first.
inline constexpr std::chrono::milliseconds kFirstRestartDelay = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kMaxRestartDelay = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kNormalRun = std::chrono::seconds(60);

// The waits of the drive. The defaults are the production values; tests shorten them.
struct DriveTimings {
  std::chrono::milliseconds xmlrpc_timeout = XMLRPC_TIMEOUT;
  std::chrono::milliseconds exit_wait = kQuitExitWait;
  std::chrono::milliseconds kill_grace = kToolKillGrace;
  std::chrono::milliseconds port_free_wait = kPortFreeWait;
  std::chrono::milliseconds port_poll_interval = kPortPollInterval;
  std::chrono::milliseconds first_restart_delay = kFirstRestartDelay;
  std::chrono::milliseconds max_restart_delay = kMaxRestartDelay;
  std::chrono::milliseconds normal_run = kNormalRun;
};

// The delay before each RUN-mode restart, from how long the tool ran. A plain value owned by the
// drive thread; not thread-safe.
class RestartBackoff {
 public:
  explicit RestartBackoff(const DriveTimings& timings)
      : first_(timings.first_restart_delay),
        max_(timings.max_restart_delay),
        normal_run_(timings.normal_run),
        next_(first_) {}

  // Zero after a normal run (and the next quick exit waits the first delay again); after a
  // quick exit the current delay, the next one doubled up to the cap.
  std::chrono::milliseconds after_run(std::chrono::milliseconds ran) {
    if (ran >= normal_run_) {
      next_ = first_;
      return std::chrono::milliseconds(0);
    }
    const std::chrono::milliseconds delay = next_;
    next_ = std::min(next_ * 2, max_);
    return delay;
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds normal_run_;
  std::chrono::milliseconds next_;
};

struct DriveConfig {
  std::string drive_exec{};  // the tool's launcher
  long port = 5400;          // the tool's XML-RPC port on 127.0.0.1
  bool vlfgui = true;        // the tool shows its window
  std::string name{};        // the environment name the tool reports to the server
  ExecEnum mode = ExecEnum::RUN;
  std::string default_dir{};  // the suite root folder
  std::string server{};       // the server's network location (host[:port])
  bool ssl = true;
  // Compatibility mode only (empty in the default mode). Secret: never logged, and never put on
  // the tool's logged command line unmasked.
  std::string token{};
  bool debug_vlf = false;  // the tool logs its drive traffic
  bool start_vlf = true;   // the agent starts the tool (false: one is already running)
  std::vector<std::string> extra_vlf_args{};  // passed to the tool unchanged
  // Default mode: the tool's own client credentials, given in its environment. Secret.
  std::string vlf_client_id{};
  std::string vlf_client_secret{};
  bool keycloakEnabled = false;  // the default mode: the tool reads the INI file itself
  std::string config_file{};
  std::string env_id{};
  // The environment the agent was started with, as start-up read it: the tool's environment is
  // made from it (less the agent's own CA bundle, with the client credentials above), never from
  // the live one, which may have changed since.
  platform::Environment environment{};
  DriveTimings timings{};
  std::size_t max_tool_answer_bytes = kMaxToolAnswerBytes;  // tests make it smaller
};

}  // namespace agent::drive
