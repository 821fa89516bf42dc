#include "agent/program.h"

#include <iostream>

#include "agent/downloads/download_controller.h"
#include "agent/logging.h"
#include "agent/settings/option_parser.h"
#include "agent/startup.h"
#include "agent/startup_token.h"
#include "agent/top.h"
#include "iam/auth/auth_config.h"
#include "iam/auth/authenticator.h"
#include "utils/log.h"

namespace agent {
namespace {

// Start-up in order; each step throws to end the program (see run_program for the statuses).
int start_agent(const std::vector<std::string>& args, const Environment& environment) {
  iam::auth::AuthConfig::use_process_environment(environment);
  const AgentSettings settings = read_settings(args, environment);                      // 1
  const std::string level = choose_log_level(settings, environment);                    // 2
  setup_logging(level, kLogLineFormat, environment);                                    // 3
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", banner_line());                          // 4
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", settings_line(settings));                // 5
  const auto ca_bundle = load_certificates_from_store(environment);                     // 6
  check_drive_executable(settings);                                                     // 7
  check_auth_present(settings);                                                         // 8
  const std::shared_ptr<iam::auth::Authenticator> authenticator = build_authenticator(  // 9
      settings, {.environment = environment, .ca_bundle = ca_bundle});
  verify_token_loop(settings, *authenticator);                    // 10
  check_rights(settings, *authenticator);                         // 11
  auto downloads = std::make_shared<downloads::AssetController>(  // 12
      downloads::create_asset_manager({.server = settings.server.value_or(""),
                                       .ssl = settings.ssl,
                                       .authenticator = authenticator,
                                       .ca_bundle = ca_bundle}));

  return run_top(settings, {.ca_bundle = ca_bundle, .downloads = std::move(downloads)});  // 13, 14
}

}  // namespace

int run_program(const std::vector<std::string>& args, const Environment& environment) {
  utils::log::set_thread_name("MainThread");
  try {
    return start_agent(args, environment);
  } catch (const ArgumentParserExit& exit) {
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

}  // namespace agent
