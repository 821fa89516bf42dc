#include "agent/program.h"

#include <iostream>
#include <system_error>

#include "agent/downloads/download_controller.h"
#include "agent/logging.h"
#include "agent/startup.h"
#include "agent/startup_token.h"
#include "agent/stop_request.h"
#include "agent/top.h"
#include "cli/argument_parser.h"
#include "iam/auth/auth_config.h"
#include "iam/auth/authenticator.h"
#include "platform/memory.h"
#include "platform/stop_signals.h"
#include "utils/log.h"

namespace agent {
namespace {

// Start-up in order; each step throws to end the program (see run_program for the statuses). A
// stop signal ends it between steps and in its waits (StopRequested).
int start_agent(const std::vector<std::string>& args, const Environment& environment,
                const std::shared_ptr<StopRequest>& stop) {
  const auto wait = [&stop](std::chrono::seconds time) {
    stop->wait_for(time);
    stop->throw_if_requested();
  };
  iam::auth::AuthConfig::use_process_environment(environment);
  const AgentSettings settings = read_settings(args, environment);        // 1
  const std::string level = choose_log_level(settings, environment);      // 2
  setup_logging(level, kLogLineFormat, environment);                      // 3
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", banner_line());            // 4
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", settings_line(settings));  // 5
  const auto ca_bundle = load_certificates_from_store(environment);       // 6
  check_drive_executable(settings);                                       // 7
  check_auth_present(settings);                                           // 8
  stop->throw_if_requested();
  const std::shared_ptr<iam::auth::Authenticator> authenticator = build_authenticator(  // 9
      settings, {.environment = environment,
                 .ca_bundle = ca_bundle,
                 // A stop also ends a token renewal that the downloads are waiting for.
                 .stop = [stop] { return stop->requested(); }});
  verify_token_loop(settings, *authenticator, wait);  // 10
  check_rights(settings, *authenticator);             // 11
  stop->throw_if_requested();
  auto downloads = std::make_shared<downloads::AssetController>(  // 12
      downloads::create_asset_manager({.server = settings.server.value_or(""),
                                       .ssl = settings.ssl,
                                       .authenticator = authenticator,
                                       .ca_bundle = ca_bundle}));

  return run_top(settings, {.ca_bundle = ca_bundle,  // 13, 14
                            .downloads = std::move(downloads),
                            .stop = stop,
                            .environment = environment});
}

void log_stopped_by(int signal) {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Agent stopped by {}", platform::signal_name(signal));
}

int run_agent(const std::vector<std::string>& args, const Environment& environment,
              const std::shared_ptr<StopRequest>& stop) {
  try {
    const int status = start_agent(args, environment, stop);
    if (stop->requested()) log_stopped_by(stop->signal());
    return status;
  } catch (const StopRequested& stopped) {
    log_stopped_by(stopped.signal());
    return 0;
  } catch (const cli::ArgumentParserExit& exit) {
    (exit.status() == 0 ? std::cout : std::cerr) << exit.output() << std::flush;
    return exit.status();
  } catch (const StartupExit& exit) {
    return exit.status();
  } catch (const std::exception& error) {
    // An error that no step handles: its kind and message, as the last words of the program.
    std::cerr << utils::log::exception_kind(error) << ": " << error.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "Unknown error" << std::endl;
    return 1;
  }
}

}  // namespace

int run_program(const std::vector<std::string>& args, const Environment& environment) {
  platform::keep_large_blocks_for_reuse();  // before any thread: screen grabs reuse their pages
  utils::log::set_thread_name("MainThread");
  auto stop = std::make_shared<StopRequest>();
  std::unique_ptr<platform::StopSignalWatch> signals;
  try {
    // The first SIGINT or SIGTERM stops the agent cleanly; a second one ends it at once. The
    // watch lives until the program returns, so that a second signal is never lost.
    signals = std::make_unique<platform::StopSignalWatch>(
        [stop](int signal) {
          utils::log::set_thread_name("StopSignals");
          SPDLOG_LOGGER_INFO(utils::log::root(), "{} received: stopping the agent",
                             platform::signal_name(signal));
          stop->request(signal);
        },
        platform::RepeatedSignal::kExit);
  } catch (const std::system_error& error) {
    std::cerr << "Cannot watch for stop signals: " << error.what() << std::endl;
    return 1;
  }
  return run_agent(args, environment, stop);
}

}  // namespace agent
