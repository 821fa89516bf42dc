// AssetManager: the client facade of the Versioned Asset Manager. It owns the configuration, the
// one shared HTTP client (connection reuse, the retry policy of the asset manager) and the REST
// client built on both, and turns transport and HTTP failures into the asset manager's error
// kinds (translate_exceptions).
//
// Thread-safety: the shared HTTP client serialises its requests, so the operations may be called
// from several threads; each call blocks its caller, back-off waits included.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asset_manager/client/cancellation.h"
#include "asset_manager/client/config.h"
#include "asset_manager/client/file_downloader.h"
#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/client/progress_report.h"
#include "asset_manager/client/rest_client.h"
#include "utils/http.h"

namespace asset_manager {

class AssetFolderWriter;

// Runs the current exception through the wrapper's rules and throws the result: a failure to
// connect (a connect time-out included) as ConnectionException "Failed to connect to {url}",
// another time-out as TimeoutException "Request timed out: {url}", an HTTP status error through
// translate_exception; anything else unchanged. The caught failure is nested as the cause. Call
// only inside a catch block.
[[noreturn]] void rethrow_translated();

// Runs `operation` and translates what it throws by the rules of rethrow_translated.
template <class Operation>
auto translate_exceptions(Operation&& operation) -> decltype(operation()) {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    rethrow_translated();
  }
}

struct AssetManagerOptions {
  // Back-off waits of the shared client; the calling thread sleeps when empty (tests record).
  std::function<void(utils::http::Seconds)> sleeper{};
};

// One download: which version (by id, else the named or latest version of the asset), where to,
// and how.
struct DownloadRequest {
  std::filesystem::path assets_dir{};  // one asset folder per asset, named as the asset
  std::optional<std::string> asset_name{};
  std::optional<std::string> version_name{};
  std::optional<std::string> version_id{};  // when given, the names are not looked at
  // Fetch differing files and delete local additions; off: only fetch missing files.
  bool overwrite = true;
  bool download_dependencies = true;
  DownloadProgressReport* progress_report = nullptr;  // a default report (log only) when none
  Cancellation* cancellation = nullptr;               // not cancellable when none
};

// The change report of an asset folder against the latest version: "added", "deleted" and
// "modified", each a list of local paths sorted by code point.
using ChangeReport = std::map<std::string, std::vector<std::string>>;
// The dependency report of a version: "existing_asset_dependencies" (the server's),
// "required_asset_dependencies" (the helper suites of its SuiteInfo), "missing_asset_dependencies"
// and "extra_asset_dependencies", each a list of asset names sorted by code point. The last three
// are empty for assets that are not VLF suites.
using DependencyReport = std::map<std::string, std::vector<std::string>>;

class AssetManager {
 public:
  // Builds the shared HTTP client and the REST client; makes no request.
  explicit AssetManager(AssetManagerConfig config, AssetManagerOptions options = {});
  AssetManager(const AssetManager&) = delete;
  AssetManager& operator=(const AssetManager&) = delete;

  const AssetManagerConfig& config() const { return config_; }
  AssetManagerClient& client() { return client_; }
  utils::http::HttpClient& http() { return *http_; }
  FileDownloader& file_downloader() { return file_downloader_; }

  // Wrapped by translate_exceptions, each with its INFO line on "versioned-asset-manager".
  Asset get_asset(const std::string& asset_name);
  std::vector<Asset> list_assets(const AssetListQuery& query = {});
  Lock get_asset_lock_details(const std::string& asset_name);
  std::vector<Version> list_asset_versions(const std::string& asset_name);
  Version get_latest_asset_version(const std::string& asset_name);
  Version get_asset_version(const std::string& asset_name, const std::string& version_name);
  std::vector<Version> list_dependants(const std::string& asset_name,
                                       const std::string& version_name);
  // The versions that this version depends on, in the server's order.
  std::vector<Version> list_dependencies(const std::string& asset_name,
                                         const std::string& version_name);

  // Brings the version and (unless turned off) its dependencies into their asset folders and
  // gives the version. Each folder ends equal to its index apart from what the ignore rules
  // leave out (and, without overwrite, local edits and additions); a file that does not arrive
  // intact fails the download with AssetManagerException naming it. Wrapped; a transfer's
  // time-out is TimeoutException "Failed to download asset. Timed out". Also throws
  // std::invalid_argument (neither an id nor a name), DownloadCancelledError, file-system errors.
  Version download_asset(const DownloadRequest& request);
  // The same on the caller's thread, unwrapped: HTTP status errors of the version, index and
  // ignore rules and the transfers' own errors reach the caller as they are.
  Version download_asset_async(const DownloadRequest& request);

  // ---- Authoring. Wrapped by translate_exceptions; local problems (no asset folder, no .vam or
  // index.json, an illegal name) throw AssetManagerException kinds before the first request.
  // Uploads go through an archive in the asset folder's .vam folder that is deleted once the
  // request has returned or failed; when the archive cannot be built no request is sent.

  // Uploads the noticed files of `asset_dir` (whose last element names the asset unless
  // `asset_name` is given) as the first version, after writing `ignore_rules` to its .vamignore,
  // and stores the new version's index. The dependencies are the helper suites of a VLF suite.
  Version create_asset(const std::filesystem::path& asset_dir,
                       const IgnoreRules& ignore_rules = vlf_suite_ignore_rules(),
                       const std::string& version_name = "version-1",
                       AssetType asset_type = AssetType::VLF_SUITE,
                       const std::optional<std::string>& asset_name = std::nullopt);
  void delete_asset(const std::string& asset_name);
  // Locks the asset for this user at the folder's current client version.
  Lock lock_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
  // Unlocks (the service drops any saved, unpublished version) and stores the latest index.
  void unlock_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
  Version publish_asset_version(const std::string& asset_name, const std::string& new_version_name,
                                const std::string& existing_version_name = "__UNPUBLISHED__");
  // Uploads the folder's changes against the latest version as the unpublished version; writes
  // .vam/changes.json (it stays) and stores the returned version's index.
  Version save_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
  // Locks, saves, publishes as `new_version_name` and unlocks in one request.
  Version save_and_publish_new_asset_version(const std::string& asset_name,
                                             const std::filesystem::path& assets_dir,
                                             const std::string& new_version_name);
  // `version` depends on `depends_on` from now on / no longer.
  VersionDependency create_dependency(const VersionRef& version, const VersionRef& depends_on);
  void delete_dependency(const VersionRef& version, const VersionRef& depends_on);
  DependencyReport check_dependencies(const std::string& asset_name,
                                      const std::string& version_name,
                                      const std::filesystem::path& assets_dir);
  Asset archive_asset(const std::string& asset_name);
  Asset unarchive_asset(const std::string& asset_name);
  // Compares the folder with the latest version (storing that version's index and ignore rules
  // on the way).
  ChangeReport report_changes(const std::string& asset_name,
                              const std::filesystem::path& assets_dir);
  // Not wrapped: the folder's current client version URL, or none when the folder, its .vam or
  // its index is missing or the index cannot be loaded.
  std::optional<std::string> get_current_version(const std::string& asset_name,
                                                 const std::filesystem::path& assets_dir);

  // Not wrapped: the HTTP client's own failures reach the caller.
  utils::OrderedJson ping();
  std::string get_latest_version_file(const std::string& asset_name, const std::string& file_path);
  std::vector<VersionScripts> get_latest_version_scripts(const std::string& asset_name);

 private:
  AssetManagerConfig config_;
  std::unique_ptr<utils::http::HttpClient> http_;
  AssetManagerClient client_;
  FileDownloader file_downloader_;

  // The body of download_asset_async, with the REST calls stoppable by the request's cancel.
  Version download_versions(const DownloadRequest& request);

  // Steps shared by the download and authoring roads. fetch_index fetches the version's index
  // and checks that it describes that version; store_index also writes it to .vam/index.json
  // (authoring: the folder holds what the server has just stored); store_ignore_rules writes the
  // index's .vamignore unchanged and whole, hidden, and gives the rules read from the same bytes.
  // changes_of stores the latest version's index and rules and compares the folder with them.
  Index fetch_index(const Version& version);
  Index store_index(const Version& version, const AssetFolderWriter& folder);
  IgnoreRules store_ignore_rules(const Index& index, const AssetFolderWriter& folder,
                                 const utils::StopCheck& stop = {});
  Changes changes_of(const std::string& asset_name, const AssetFolderWriter& folder);
  // The assets a version of this type depends on: the helper suites of a VLF suite, else none.
  static std::vector<std::string> dependencies_of(AssetType asset_type,
                                                  const std::filesystem::path& asset_dir);

  struct PreparedVersion;
  struct PreparedVersions;
  Version choose_version(const DownloadRequest& request);
  PreparedVersion prepare_version(const Version& version, const DownloadRequest& request,
                                  DownloadProgressReport& report);
  void update_suite_info(const AssetFolderWriter& folder, const std::filesystem::path& assets_dir,
                         const std::vector<Version>& versions);
};

}  // namespace asset_manager
