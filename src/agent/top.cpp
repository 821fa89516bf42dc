#include "agent/top.h"

#include <thread>

#include "agent/actions/file_actions.h"
#include "agent/drive/vorlan_drive_starter.h"
#include "agent/settings/execution_mode.h"
#include "platform/host_address.h"
#include "platform/stop_signals.h"
#include "utils/log.h"

namespace agent {

AgentIdentity Top::make_identity(const AgentSettings& settings) {
  AgentIdentity identity{
      .host = settings.server,
      .port = settings.port,
      .executionMode = settings.designMode ? ExecEnum::DESIGN : ExecEnum::RUN,
      .suiteRootFolder = settings.suiteRootFolder,
      .ssl = settings.ssl,
      .agentName = settings.env_name,
  };
  const auto& log = utils::log::root();
  const std::string host = settings.server.value_or("None");
  if (!identity.agentName.empty()) {
    SPDLOG_LOGGER_INFO(log, "Connecting {} to server {}{} with vorlanDrive running on port {}",
                       identity.agentName, identity.protocol(), host, settings.port);
  } else {
    identity.myIPAddr = platform::local_ipv4_address();
    identity.myFQDName = platform::fully_qualified_domain_name();
    SPDLOG_LOGGER_INFO(log, "Connecting {} ({}) to server {}{} with vorlanDrive running on port {}",
                       identity.myIPAddr, identity.myFQDName, identity.protocol(), host,
                       settings.port);
  }
  return identity;
}

drive::DriveConfig Top::drive_config(const AgentSettings& settings, const AgentIdentity& identity,
                                     platform::Environment environment) {
  return {
      .drive_exec = settings.driveExec,
      .port = identity.port,
      .vlfgui = settings.vlfgui,
      // Without a name the test tool still needs a value after its environment-name flag: the
      // machine's domain name is what the server shows for this agent then.
      .name = identity.display_name(),
      .mode = identity.executionMode,
      .default_dir = identity.suiteRootFolder,
      .server = settings.server.value_or(""),
      .ssl = settings.ssl,
      .token = settings.token.value_or(""),
      .debug_vlf = settings.debug,
      .start_vlf = settings.startvlf,
      .extra_vlf_args = settings.extraVlfArgs,
      .vlf_client_id = settings.vlf_client_id,
      .vlf_client_secret = settings.vlf_client_secret,
      .keycloakEnabled = settings.keycloakEnabled,
      .config_file = settings.config_file,
      .env_id = settings.env_id.value_or(""),
      .environment = std::move(environment),
  };
}

std::shared_ptr<drive::DriveInterface> Top::createVorlanDriveStarter(
    const AgentSettings& settings, const AgentIdentity& identity,
    platform::Environment environment) {
  return std::make_shared<drive::VorlanDriveStarter>(
      drive_config(settings, identity, std::move(environment)));
}

namespace {

// The download actions go to the controller; without one they get an empty result.
ActionHandler asset_action_handler(const std::shared_ptr<downloads::AssetController>& downloads) {
  if (!downloads) return {};
  return [controller = downloads.get()](const utils::OrderedJson& message) {
    return downloads::run_download_action(*controller, message);
  };
}

}  // namespace

Top::Top(const AgentSettings& settings, TopOptions options)
    : identity_(make_identity(settings)),
      vlfgui_(settings.vlfgui),
      // Before link_options_ takes the environment over.
      drive_(options.drive
                 ? std::move(options.drive)
                 : createVorlanDriveStarter(
                       settings, identity_,
                       options.environment ? *options.environment : platform::read_environment())),
      downloads_(std::move(options.downloads)),
      sleeper_(options.sleeper ? std::move(options.sleeper)
                               : Sleeper([stop = options.stop](std::chrono::seconds wait) {
                                   // A stop request ends the wait early; `run` then looks.
                                   if (stop) {
                                     stop->wait_for(wait);
                                   } else {
                                     std::this_thread::sleep_for(wait);
                                   }
                                 })),
      link_options_{.timings = options.timings,
                    .ca_bundle = std::move(options.ca_bundle),
                    .frame_limit = options.frame_limit,
                    .environment = std::move(options.environment)},
      actions_(run_file_action, asset_action_handler(downloads_)),
      dispatcher_(
          *drive_, std::string(to_string(identity_.executionMode)), vlfgui_,
          DispatchHooks{
              .send =
                  [this](utils::OrderedJson reply) { main_thread_link().send(std::move(reply)); },
              .close = [this] { close(); },
              .session_setup =
                  [this](const utils::OrderedJson& message) {
                    images_.sessionLocationSetup(message);
                  },
              .embed_images =
                  [this](drive::DriveResult& result) {
                    return images_.embedResultImages(result.text, result.dictionary);
                  },
              .run_action =
                  [this](const utils::OrderedJson& message) { return actions_.route(message); },
          }),
      stop_(std::move(options.stop)) {
  prepare_socket();
  if (stop_) {
    stop_->set_waker([this] {
      platform::MutexLock lock(link_mutex_);
      webSocketConnection_->go_away();
    });
  }
}

Top::~Top() {
  if (stop_) stop_->set_waker(nullptr);
  join_close();
}

void Top::prepare_socket() {
  auto connection = std::make_unique<WebSocketConnection>(
      identity_, [this](const std::string& message) { wsMessageReceived(message); },
      [this] { wsOpen(); }, [this] { wsClosed(); }, link_options_);
  platform::MutexLock lock(link_mutex_);
  webSocketConnection_ = std::move(connection);
}

void Top::run() {
  shutting_down_ = false;
  if (downloads_) downloads_->start();
  const auto stop_requested = [this] { return stop_ && stop_->requested(); };
  // A flat loop: each reconnect is one more turn, so the stack does not grow with them. A stop
  // requested before a connection existed is seen here; one requested later reaches the
  // connection through the waker.
  for (;;) {
    if (stop_requested()) return stop();
    main_thread_link().run();
    if (shutting_down_) return;
    if (stop_requested()) return stop();
    SPDLOG_LOGGER_DEBUG(utils::log::root(), "Retrying in {} second(s)", connection_backoff_);
    sleeper_(std::chrono::seconds(connection_backoff_));
    if (connection_backoff_ < MAX_BACKOFF_TIME) connection_backoff_ *= 2;
    prepare_socket();  // connects nothing: a stop that ended the wait is seen at the loop's top
  }
}

void Top::wsMessageReceived(const std::string& message) { dispatcher_.wsMessageReceived(message); }

void Top::wsOpen() { connection_backoff_ = 1; }

void Top::wsClosed() {
  // Nothing to do either way: when shutting down the main loop ends, otherwise it reconnects.
}

void Top::close() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Agent close requested");
  main_thread_link().close();
  end_agent();
}

void Top::stop() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Agent stop requested by {}",
                     platform::signal_name(stop_ ? stop_->signal() : 0));
  end_agent();
}

void Top::end_agent() {
  shutting_down_ = true;
  if (close_thread_.joinable()) return;
  // The close thread quits the test tool (up to the quit wait and a kill) while the main thread
  // leaves its loop; run_top joins it before returning.
  close_thread_ = std::jthread([drive = drive_, name = utils::log::next_thread_name()] {
    utils::log::set_thread_name(name);
    try {
      drive->close();
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Closing the test tool failed\n{}",
                          utils::log::error_details(error));
    } catch (...) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Closing the test tool failed");
    }
  });
  // After the tool's quit has started: a download in a network wait ends at once, one in a
  // REST call when that call ends.
  if (downloads_) downloads_->stop();
}

void Top::join_drive() { drive_->join(); }

void Top::join_close() {
  if (close_thread_.joinable()) close_thread_.join();
}

int run_top(const AgentSettings& settings, TopOptions options) {
  Top top(settings, std::move(options));
  top.run();
  top.join_drive();
  top.join_close();
  return 0;
}

}  // namespace agent
