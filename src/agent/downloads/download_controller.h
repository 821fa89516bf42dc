// AssetController: downloads asset versions for the server on a thread of its own, one at a time,
// while the main thread goes on serving messages; DownloadResult is the lock-guarded status
// record that the server reads. create_asset_manager builds the asset manager from the agent's
// settings.
//
// Thread-safety: download_asset, cancel_download and get_result are called by the main thread
// (one caller); the download thread reports back only through DownloadResult, whose lock guards
// every field. start and stop are called by the thread that owns the controller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "asset_manager/client/asset_manager.h"
#include "asset_manager/common/records.h"
#include "platform/thread_annotations.h"
#include "utils/json_text.h"

namespace iam::auth {
class Authenticator;
}

namespace agent::downloads {

// The numbers go to the server.
enum class DownloadStatus {
  NOT_STARTED = 0,
  IN_PROGRESS = 1,
  COMPLETED = 2,
  FAILED = 3,
  CANCELLED = 4
};

class DownloadResult {
 public:
  explicit DownloadResult(DownloadStatus status = DownloadStatus::NOT_STARTED);

  DownloadStatus get_status() const;
  // Sets the three fields at once: naming only a status clears the error and the version.
  void update_status(DownloadStatus status, std::optional<std::string> error_message = {},
                     std::optional<asset_manager::Version> version = {});
  // {"status": n, "error_message": text or null, "version": record or null}
  utils::OrderedJson to_dict() const;

  // Starts download number `id`: IN_PROGRESS, error and version cleared.
  void begin(std::uint64_t id);
  // The end of download `id`, applied only while that download is the running one: a cancel or
  // a newer download has already decided the record otherwise.
  void finish(std::uint64_t id, DownloadStatus status, std::optional<std::string> error_message,
              std::optional<asset_manager::Version> version);

 private:
  mutable platform::Mutex lock_;
  DownloadStatus status_ GUARDED_BY(lock_);
  std::optional<std::string> error_message_ GUARDED_BY(lock_);
  std::optional<asset_manager::Version> version_ GUARDED_BY(lock_);
  std::uint64_t running_id_ GUARDED_BY(lock_) = 0;
};

class AssetController {
 public:
  explicit AssetController(std::shared_ptr<asset_manager::AssetManager> manager);
  ~AssetController();  // stops the thread when still running
  AssetController(const AssetController&) = delete;
  AssetController& operator=(const AssetController&) = delete;

  // Starts the download thread; returns once it waits for work.
  void start();
  // Cancels a running download (its status stays IN_PROGRESS) and waits until the thread has
  // ended, within about a second whatever the download waits on. Safe to call twice.
  void stop();

  // Starts downloading the version with that id (and its dependencies) into `assets_dir` unless
  // a download runs; returns at once. No version id ends the download as FAILED.
  void download_asset(const std::filesystem::path& assets_dir,
                      std::optional<std::string> version_id);
  // Cancels the running download (its status is CANCELLED at once; the download leaves the
  // thread within about a second, whatever it waits on, so the next download_asset starts), or
  // marks the record CANCELLED when none runs.
  void cancel_download();
  utils::OrderedJson get_result() const;

  asset_manager::AssetManager& manager() { return *manager_; }

 private:
  struct Loop;

  std::shared_ptr<asset_manager::AssetManager> manager_;
  DownloadResult result_;
  std::unique_ptr<Loop> loop_;
  std::jthread thread_;
  // Main thread only: the running download's number and cancellation.
  std::uint64_t next_id_ = 0;
  std::shared_ptr<asset_manager::Cancellation> cancellation_;
};

struct AssetManagerConnection {
  std::string server{};  // host[:port]
  bool ssl = true;
  std::optional<std::string> token{};  // a fixed bearer token; none: the authenticator's
  std::shared_ptr<iam::auth::Authenticator> authenticator{};
  std::optional<std::string> ca_bundle{};  // trusted certificates; none: the system store
};

// The asset manager of the agent's server: "https" when ssl is on, every other setting at its
// default.
std::shared_ptr<asset_manager::AssetManager> create_asset_manager(
    AssetManagerConnection connection);

// The result of one of the three download actions ("download_asset", "download_asset_progress",
// "cancel_download_asset"). Throws std::invalid_argument for a "download_asset" message without
// "arg", "arg.path" or "arg.version_id" (the message then gets no reply).
utils::OrderedJson run_download_action(AssetController& controller,
                                       const utils::OrderedJson& message);

}  // namespace agent::downloads
