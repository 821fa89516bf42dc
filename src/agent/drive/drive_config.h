// DriveConfig: what the drive of the test tool needs from the agent's settings, with named fields.
// Built once by the agent's root from the settings; a plain value, safe to copy between threads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/settings/execution_mode.h"

namespace agent::drive {

// Time-out of every connect and every wait for data on the XML-RPC connection to the tool.
inline constexpr std::chrono::milliseconds XMLRPC_TIMEOUT = std::chrono::seconds(30);
// How long `close` waits for the tool to end after "Quit" before killing its processes.
inline constexpr std::chrono::milliseconds kQuitExitWait = std::chrono::seconds(10);

// The waits of the drive. The defaults are the production values; tests shorten them.
struct DriveTimings {
  std::chrono::milliseconds xmlrpc_timeout = XMLRPC_TIMEOUT;
  std::chrono::milliseconds exit_wait = kQuitExitWait;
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
  DriveTimings timings{};
};

}  // namespace agent::drive
