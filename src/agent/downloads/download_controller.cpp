#include "agent/downloads/download_controller.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include "asset_manager/client/cancellation.h"
#include "iam/auth/authenticator.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/record.h"

namespace agent::downloads {

namespace asio = boost::asio;
using asset_manager::Version;

DownloadResult::DownloadResult(DownloadStatus status) : status_(status) {}

DownloadStatus DownloadResult::get_status() const {
  const platform::MutexLock guard(lock_);
  return status_;
}

void DownloadResult::update_status(DownloadStatus status, std::optional<std::string> error_message,
                                   std::optional<Version> version) {
  const platform::MutexLock guard(lock_);
  status_ = status;
  error_message_ = std::move(error_message);
  version_ = std::move(version);
  running_id_ = 0;
}

void DownloadResult::begin(std::uint64_t id) {
  const platform::MutexLock guard(lock_);
  status_ = DownloadStatus::IN_PROGRESS;
  error_message_.reset();
  version_.reset();
  running_id_ = id;
}

void DownloadResult::finish(std::uint64_t id, DownloadStatus status,
                            std::optional<std::string> error_message,
                            std::optional<Version> version) {
  const platform::MutexLock guard(lock_);
  if (running_id_ != id || status_ != DownloadStatus::IN_PROGRESS) return;
  status_ = status;
  error_message_ = std::move(error_message);
  version_ = std::move(version);
  running_id_ = 0;
}

utils::OrderedJson DownloadResult::to_dict() const {
  const platform::MutexLock guard(lock_);
  utils::OrderedJson out = utils::OrderedJson::object();
  out["status"] = static_cast<int>(status_);
  out["error_message"] = error_message_ ? utils::OrderedJson(*error_message_) : nullptr;
  out["version"] = version_ ? utils::OrderedJson::parse(utils::record::dump(*version_).dump())
                            : utils::OrderedJson(nullptr);
  return out;
}

// The download thread's event loop, kept busy by a work guard until stop.
struct AssetController::Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<bool> stopping{false};
};

AssetController::AssetController(std::shared_ptr<asset_manager::AssetManager> manager)
    : manager_(std::move(manager)), loop_(std::make_unique<Loop>()) {}

AssetController::~AssetController() { stop(); }

void AssetController::start() {
  if (thread_.joinable()) return;
  std::promise<void> running;
  auto ready = running.get_future();
  asio::post(loop_->io, [&running] { running.set_value(); });
  thread_ = std::jthread([this, name = utils::log::next_thread_name()] {
    utils::log::set_thread_name(name);
    try {
      loop_->io.run();
    } catch (const std::exception& error) {
      // Every job catches its own errors; this is a failure of the loop itself.
      SPDLOG_LOGGER_ERROR(utils::log::root(), "The download thread failed\n{}",
                          utils::log::error_details(error));
    }
  });
  ready.wait();
}

void AssetController::stop() {
  if (!thread_.joinable()) return;
  // A running download is abandoned where it stands: its status stays IN_PROGRESS (`stopping`
  // keeps its end from being recorded). It is cancelled before the loop is told to stop, since
  // the loop stops only once the job in hand returns: the cancel ends whatever that job waits on
  // (a Retry-After or back-off wait, a slow REST answer, a file transfer) within a second, so the
  // join below does not wait out the network.
  loop_->stopping = true;
  if (cancellation_) cancellation_->cancel();
  loop_->work.reset();
  loop_->io.stop();
  thread_.join();
}

void AssetController::download_asset(const std::filesystem::path& assets_dir,
                                     std::optional<std::string> version_id) {
  if (result_.get_status() == DownloadStatus::IN_PROGRESS) return;  // one download at a time
  const std::uint64_t id = ++next_id_;
  result_.begin(id);
  auto cancellation = std::make_shared<asset_manager::Cancellation>();
  cancellation_ = cancellation;
  asio::post(loop_->io, [this, id, assets_dir, version_id = std::move(version_id), cancellation] {
    const auto finish = [&](DownloadStatus status, std::optional<std::string> error,
                            std::optional<Version> version) {
      if (!loop_->stopping) result_.finish(id, status, std::move(error), std::move(version));
    };
    try {
      cancellation->throw_if_cancelled();
      Version version = manager_->download_asset_async(
          {.assets_dir = assets_dir, .version_id = version_id, .cancellation = cancellation.get()});
      finish(DownloadStatus::COMPLETED, std::nullopt, std::move(version));
    } catch (const asset_manager::DownloadCancelledError&) {
      SPDLOG_LOGGER_INFO(utils::log::root(), "Download cancelled");
      finish(DownloadStatus::CANCELLED, std::nullopt, std::nullopt);
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Download failed\n{}",
                          utils::log::error_details(error));
      finish(DownloadStatus::FAILED, error.what(), std::nullopt);
    }
  });
}

void AssetController::cancel_download() {
  if (result_.get_status() != DownloadStatus::IN_PROGRESS) {
    result_.update_status(DownloadStatus::CANCELLED);
    return;
  }
  result_.finish(next_id_, DownloadStatus::CANCELLED, std::nullopt, std::nullopt);
  // The job gives up its wait (network, back-off, Retry-After) within a second and leaves the
  // loop, so that a download asked for next starts at once rather than queueing behind it.
  if (cancellation_) cancellation_->cancel();
}

utils::OrderedJson AssetController::get_result() const { return result_.to_dict(); }

std::shared_ptr<asset_manager::AssetManager> create_asset_manager(
    AssetManagerConnection connection) {
  return std::make_shared<asset_manager::AssetManager>(
      asset_manager::AssetManagerConfig({.address = std::move(connection.server),
                                         .scheme = connection.ssl ? "https" : "http",
                                         .auth_token = std::move(connection.token),
                                         .authenticator = std::move(connection.authenticator),
                                         .ca_bundle = std::move(connection.ca_bundle)}));
}

namespace {

// A member of an object, or null when the value is no object or lacks it.
const utils::OrderedJson* member(const utils::OrderedJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

utils::OrderedJson fresh_record(DownloadStatus status) { return DownloadResult(status).to_dict(); }

// The text of a JSON value used as a path or an identifier: a string as it is, anything else
// (a number) in its JSON form; null is no value.
std::optional<std::string> text_of(const utils::OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

utils::OrderedJson run_download_action(AssetController& controller,
                                       const utils::OrderedJson& message) {
  const auto* action = member(message, "action");
  const std::string name =
      action != nullptr && action->is_string() ? action->get<std::string>() : "";
  if (name == "download_asset") {
    const auto* arg = member(message, "arg");
    const auto* path = arg != nullptr ? member(*arg, "path") : nullptr;
    const auto* version_id = arg != nullptr ? member(*arg, "version_id") : nullptr;
    if (path == nullptr || version_id == nullptr) {
      throw std::invalid_argument("download_asset needs arg.path and arg.version_id");
    }
    const auto folder = text_of(*path);
    if (!folder) throw std::invalid_argument("download_asset: arg.path is null");
    controller.download_asset(utils::path_text::to_path(*folder), text_of(*version_id));
    return fresh_record(DownloadStatus::IN_PROGRESS);
  }
  if (name == "download_asset_progress") return controller.get_result();
  if (name == "cancel_download_asset") {
    controller.cancel_download();
    return fresh_record(DownloadStatus::CANCELLED);
  }
  return utils::OrderedJson::array();
}

}  // namespace agent::downloads
