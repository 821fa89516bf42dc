// Process side of VorlanDriveStarter: the child's command line and environment, the drive thread
// that starts the tool and relays its output, restarts in RUN mode, and the close that quits or
// kills it. The command side is in vorlan_drive_starter.cpp.
#include <algorithm>

#include "agent/drive/text_lines.h"
#include "agent/drive/vorlan_drive_starter.h"
#include "agent/drive/xmlrpc_client.h"
#include "platform/ca_store.h"
#include "platform/environment.h"
#include "platform/host_address.h"
#include "platform/process.h"
#include "platform/text_locale.h"
#include "utils/log.h"

namespace agent::drive {
namespace {

constexpr std::string_view kTokenFlag = "-nuv-auth-token";
constexpr std::string_view kTokenMask = "********";
constexpr std::string_view kClientIdVariable = "NUV_VLF_CLIENT_ID";
constexpr std::string_view kClientSecretVariable = "NUV_VLF_CLIENT_SECRET";
// Output is read in blocks of this size and relayed in lines of at most this size, so a tool
// that prints megabytes without a line end costs bounded memory.
constexpr std::size_t kOutputBlock = 64 * 1024;

std::string_view strip(std::string_view line) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

// "4 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Relays the child's merged output to the "vlf" logger line by line until every writer has
// closed the pipe. The output is in the platform's default text encoding (UTF-8 on POSIX, the
// ANSI code page on Windows); undecodable bytes become U+FFFD.
void relay_output(platform::ChildProcess& child) {
  const utils::log::Logger vlf = utils::log::get("vlf");
  LineSplitter lines(kOutputBlock, [&vlf](std::string_view line) {
    if (!vlf->should_log(spdlog::level::debug)) return;
    SPDLOG_LOGGER_DEBUG(vlf, "{}",
                        strip(replace_invalid_utf8(platform::default_encoding_to_utf8(line))));
  });
  std::string block(kOutputBlock, '\0');
  while (const std::size_t n = child.read_output(block.data(), block.size())) {
    lines.feed(std::string_view(block.data(), n));
  }
  lines.finish();
}

}  // namespace

VorlanDriveStarter::VorlanDriveStarter(DriveConfig config)
    : port_(config.port),
      vlf_client_id_(std::move(config.vlf_client_id)),
      vlf_client_secret_(std::move(config.vlf_client_secret)),
      environment_(std::move(config.environment)),
      should_start_vlf_(config.start_vlf),
      mode_(config.mode),
      timings_(config.timings),
      client_(std::make_unique<XmlRpcClient>(
          "http://127.0.0.1:" + std::to_string(config.port) + "/", config.timings.xmlrpc_timeout,
          config.max_tool_answer_bytes)) {
  const std::string& server = config.server;
  auto& cmd = vorlanDriveCommand_;
  cmd = {std::move(config.drive_exec),
         "-driveport",
         std::to_string(config.port),
         "-nuv-base-url",
         (config.ssl ? "https://" : "http://") + server,
         "-nuv-broker-url",
         (config.ssl ? "wss://" : "ws://") + server + "/mq/fedrive",
         "-nuv-environment-name",
         std::move(config.name),
         "-nuv-environment-mode",
         std::string(to_string(config.mode)),
         "-nuv-suite-root",
         std::move(config.default_dir),
         "-BonjourDiscoveryEnabled",
         "0"};
  if (config.keycloakEnabled) {
    cmd.insert(cmd.end(), {"-nuv-ini-file", std::move(config.config_file),
                           "-nuv-execution-environment-id", std::move(config.env_id)});
  } else {
    cmd.insert(cmd.end(), {std::string(kTokenFlag), std::move(config.token)});
  }
  if (config.vlfgui) cmd.insert(cmd.end(), {"-runGUI", "Yes"});
  cmd.insert(cmd.end(), {"-RedirectOutputToFile", "Yes"});
  if (config.debug_vlf) cmd.insert(cmd.end(), {"-drivelogging", "1"});
  cmd.insert(cmd.end(), config.extra_vlf_args.begin(), config.extra_vlf_args.end());
}

VorlanDriveStarter::~VorlanDriveStarter() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    platform::MutexLock lock(process_mutex_);
    vlf_running_ = false;
    child = vorlanDriveProcess_;
  }
  stopped_.notify_all();
  // Normally `close` has ended the tool by now; otherwise the drive thread could wait forever.
  if (child && thread_.joinable() && !child->wait_for(std::chrono::milliseconds(0))) {
    try {
      for (const auto& d : platform::list_descendants(child->pid())) platform::kill_process(d.pid);
      child->kill();
    } catch (const std::exception& e) {
      SPDLOG_LOGGER_ERROR(utils::log::root(),
                          "Failure during ending of Vorlan Functional "
                          "processes\n{}",
                          utils::log::error_details(e));
    }
  }
  join();
}

std::vector<std::string> VorlanDriveStarter::child_environment() const {
  std::vector<std::string> env;
  env.reserve(environment_.size() + 2);
  for (const auto& [name, value] : environment_) {
    // The tool's credentials are its own, whatever the agent inherited under their names.
    if (platform::same_variable_name(name, kClientIdVariable) ||
        platform::same_variable_name(name, kClientSecretVariable)) {
      continue;
    }
    env.push_back(name + "=" + value);
  }
  // The agent's own CA bundle (Windows) holds the system store it exported for itself; the tool
  // reads its trust from the user's settings, never from ours.
  env = platform::without_agent_ca_bundle(std::move(env),
                                          platform::exported_certificates_file(environment_));
  env.push_back(std::string(kClientIdVariable) + "=" + vlf_client_id_);
  env.push_back(std::string(kClientSecretVariable) + "=" + vlf_client_secret_);
  return env;
}

void VorlanDriveStarter::enable_cloud_sut() { cloud_sut_enabled_ = true; }

void VorlanDriveStarter::init_ed() {
  if (started_) return;
  started_ = true;
  if (cloud_sut_enabled_) {
    vorlanDriveCommand_.insert(vorlanDriveCommand_.end(), {"-CloudSutEnabled", "Yes"});
  }
  if (!should_start_vlf_) return;
  {
    platform::MutexLock lock(process_mutex_);
    vlf_running_ = true;
  }
  thread_ = std::jthread([this, name = utils::log::next_thread_name()] {
    utils::log::set_thread_name(name);
    try {
      start_vlf();
    } catch (const std::exception& e) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Drive thread failed\n{}",
                          utils::log::error_details(e));
    } catch (...) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Drive thread failed");
    }
  });
}

void VorlanDriveStarter::display_vlf_command() const {
  std::string text = "Starting Vorlan Functional with command: \"";
  bool mask_next = false;
  for (const auto& item : vorlanDriveCommand_) {
    text += ' ';
    text += mask_next ? kTokenMask : std::string_view(item);
    mask_next = item == kTokenFlag;
  }
  text += '"';
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", text);
}

void VorlanDriveStarter::start_vlf() {
  RestartBackoff backoff(timings_);
  for (;;) {
    {
      platform::MutexLock lock(process_mutex_);
      if (!vlf_running_) return;
    }
    const std::optional<std::chrono::milliseconds> ran = run_child_once();
    if (!ran || mode_ == ExecEnum::DESIGN) return;
    {
      platform::MutexLock lock(process_mutex_);
      if (!vlf_running_) return;  // closed: no restart, and no line about one
    }
    // One line per restart. A tool that cannot stay up is started again and again; the growing
    // delay keeps that from flooding the log and the machine.
    const std::chrono::milliseconds delay = backoff.after_run(*ran);
    if (delay.count() == 0) {
      SPDLOG_LOGGER_INFO(utils::log::root(), "Restarting Vorlan Functional");
    } else {
      SPDLOG_LOGGER_WARN(utils::log::root(),
                         "Vorlan Functional exited after {}; restarting it in {}",
                         duration_text(*ran), duration_text(delay));
      if (!wait_while_running(delay)) return;
    }
  }
}

bool VorlanDriveStarter::wait_while_running(std::chrono::milliseconds wait) {
  platform::MutexLock lock(process_mutex_);
  return !stopped_.wait_for(lock.unique_lock(), wait,
                            [this]() REQUIRES(process_mutex_) { return !vlf_running_; });
}

bool VorlanDriveStarter::free_drive_port() {
  const auto probe = [this] {
    return platform::probe_loopback_port(static_cast<int>(port_), timings_.port_poll_interval);
  };
  // No answer is taken as free here: the port showed no listener, and on older Windows releases
  // a refusal looks the same.
  if (probe() != platform::PortAnswer::kAccepts) return true;
  // Most likely a tool left running by an agent that was killed: it would take the commands
  // meant for ours, and ours could not listen.
  SPDLOG_LOGGER_WARN(utils::log::root(),
                     "Port {} already answers before Vorlan Functional is started; asking it to "
                     "quit",
                     port_);
  try {
    quit(std::string());
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_WARN(utils::log::root(), "Quit on port {} failed: {}", port_, e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + timings_.port_free_wait;
  // Once the port has answered, only a refusal shows it free: a tool that is busy quitting (or a
  // slow one whose accept queue our own probes have filled) drops connects without refusing them.
  while (probe() != platform::PortAnswer::kRefused) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      SPDLOG_LOGGER_WARN(utils::log::root(),
                         "Port {} is still taken; starting Vorlan Functional anyway", port_);
      return true;
    }
    const auto step =
        std::min<std::chrono::steady_clock::duration>(timings_.port_poll_interval, left);
    if (!wait_while_running(std::chrono::duration_cast<std::chrono::milliseconds>(step))) {
      return false;
    }
  }
  return true;
}

std::optional<std::chrono::milliseconds> VorlanDriveStarter::run_child_once() {
  if (!free_drive_port()) return std::nullopt;
  display_vlf_command();
  std::shared_ptr<platform::ChildProcess> child;
  {
    // Starting under the lock: a `close` that has looked at the child will never miss one
    // started after it (it clears vlf_running first).
    platform::MutexLock lock(process_mutex_);
    if (!vlf_running_) return std::nullopt;
    try {
      // This thread waits for the child to its end: it outlives the child, as the parent-death
      // signal of the spawn requires.
      child = platform::ChildProcess::spawn(vorlanDriveCommand_, child_environment());
    } catch (const std::exception& e) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Unable to start VLF\n{}",
                          utils::log::error_details(e));
      return std::nullopt;
    }
    vorlanDriveProcess_ = child;
  }
  const auto started = std::chrono::steady_clock::now();
  relay_output(*child);
  const int status = child->wait();
  SPDLOG_LOGGER_INFO(utils::log::get("vlf"), "VLF exited with status code {}", status);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

std::shared_ptr<platform::ChildProcess> VorlanDriveStarter::current_process() const {
  platform::MutexLock lock(process_mutex_);
  return vorlanDriveProcess_;
}

void VorlanDriveStarter::close() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    platform::MutexLock lock(process_mutex_);
    vlf_running_ = false;
    child = vorlanDriveProcess_;
  }
  stopped_.notify_all();
  if (!child) return;
  if (child->wait_for(std::chrono::milliseconds(0))) return;  // ended already
  SPDLOG_LOGGER_INFO(utils::log::root(), "Quitting Vorlan Functional");
  try {
    quit(std::string());
  } catch (const std::exception&) {
    SPDLOG_LOGGER_ERROR(utils::log::root(), "Failed to quit Vorlan Functional");
  }
  if (wait_for_process_to_exit(*child)) return;
  SPDLOG_LOGGER_WARN(utils::log::root(), "Vorlan Functional has failed to exit, killing");
  try {
    kill_child_processes(child->pid());
    if (child->wait_for(timings_.kill_grace)) return;
    SPDLOG_LOGGER_WARN(utils::log::root(),
                       "Vorlan Functional process {} is still running, killing it", child->pid());
    child->kill();
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_ERROR(utils::log::root(),
                        "Failure during ending of Vorlan Functional processes\n{}",
                        utils::log::error_details(e));
  }
}

void VorlanDriveStarter::join() {
  if (thread_.joinable()) thread_.join();
}

void VorlanDriveStarter::kill_child_processes(int parent_pid) {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Killing children of process {}", parent_pid);
  if (!platform::process_exists(parent_pid)) return;
  for (const auto& child : platform::list_descendants(parent_pid)) {
    SPDLOG_LOGGER_DEBUG(utils::log::root(), "Killing child process {}", child.name);
    try {
      if (platform::kill_process(child.pid) == platform::KillOutcome::kGone) continue;
      SPDLOG_LOGGER_DEBUG(utils::log::root(), "Killed child process {}", child.name);
    } catch (const std::exception& e) {
      SPDLOG_LOGGER_DEBUG(utils::log::root(), "Failed to kill process {}: {}", child.name,
                          e.what());
    }
  }
}

bool VorlanDriveStarter::wait_for_process_to_exit(platform::ChildProcess& process) const {
  return process.wait_for(timings_.exit_wait).has_value();
}

}  // namespace agent::drive
