// AssetManagerClient: one HTTP call per operation of the Versioned Asset Manager's REST interface.
// It picks the verb and URL, puts the arguments into the query, a JSON body or a multipart form,
// adds the bearer header and the time-out, fails on an error status and loads the answer into
// records. It does not translate errors: the facade does.
//
// Thread-safety: holds only references; every call blocks the caller. The shared HTTP client
// serialises its requests, so calls from two threads queue behind each other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asset_manager/client/config.h"
#include "asset_manager/common/index.h"
#include "asset_manager/common/records.h"
#include "utils/http.h"

namespace asset_manager {

// Bodies of REST answers are JSON records; an index of a quarter of a million files stays well
// under this, and a larger answer is a broken or hostile peer, not data to hold in memory.
inline constexpr std::size_t kMaxRestBodyBytes = std::size_t{64} << 20;
// A single file of the latest version, read whole into memory by get_latest_version_file.
inline constexpr std::size_t kMaxFileBodyBytes = std::size_t{512} << 20;

// The arguments of list_assets; a key without a value is left out of the query.
struct AssetListQuery {
  bool include_archived = false;
  std::optional<std::string> asset_name{};
  std::optional<std::string> asset_type_name{};  // a type's JSON value, e.g. "VLF Suite"
  std::optional<SuiteType> suite_type = SuiteType::VAM;
};

// One version named by its asset's name and its own, as the dependency calls take both ends.
struct VersionRef {
  std::string asset{};
  std::string version{};
};

// One REST call before the bearer header is added.
struct RestRequest {
  std::string url{};
  utils::http::Headers headers{};
  std::string body{};
  std::vector<utils::http::MultipartPart> multipart{};
  // Bounds each wait for data and the whole exchange alike; the configuration's rest_timeout
  // when none (uploads: its upload_timeout).
  std::optional<utils::http::Seconds> timeout{};
  std::size_t max_body_bytes = kMaxRestBodyBytes;
  // Reports of the body going out (uploads); none for no reports.
  std::function<bool(std::uint64_t sent, std::uint64_t total)> upload_progress{};
  // Where a good answer's body goes instead of memory (utils::http::HttpRequest::body_file).
  std::FILE* body_file = nullptr;
};

class AssetManagerClient {
 public:
  AssetManagerClient(const AssetManagerConfig& config, utils::http::HttpClient& http);
  AssetManagerClient(const AssetManagerClient&) = delete;
  AssetManagerClient& operator=(const AssetManagerClient&) = delete;

  // "Bearer <token>", or none when the configuration has no token to give: an empty bearer
  // would be refused as a malformed credential, where no header at all is an honest anonymous
  // request.
  std::optional<std::string> get_authorization_header() const;

  // Where the three uploads report the bytes sent so far and the total, on the uploading thread;
  // returning false stops the upload (it fails with utils::http::HttpError). Set it before the
  // uploads start (it is not guarded against a concurrent upload).
  void set_upload_progress(std::function<bool(std::uint64_t sent, std::uint64_t total)> progress) {
    upload_progress_ = std::move(progress);
  }

  // While set, every request (its wait for the answer included) is given up within about a
  // second once `stop` returns true: it fails with utils::http::HttpError and is not retried.
  // Set and cleared (nullptr) by the thread that sends the requests; `stop` must not throw.
  void set_stop_check(std::function<bool()> stop) { stop_check_ = std::move(stop); }
  const std::function<bool()>& stop_check() const { return stop_check_; }

  // The request primitives: the time-out, the bearer header (replacing any other
  // "Authorization"), the shared client, and utils::http::StatusError for a status from 400 to
  // 599 (the error keeps the answer's status, headers and body).
  utils::http::HttpResponse _get(RestRequest request);
  utils::http::HttpResponse _post(RestRequest request);
  utils::http::HttpResponse _put(RestRequest request);
  utils::http::HttpResponse _delete(RestRequest request);

  // The names joined with "|", in order; "" for none.
  static std::string _join_dependencies(const std::vector<std::string>& asset_names);

  utils::OrderedJson ping();

  Asset get_asset(const std::string& asset_name);
  std::vector<Asset> list_assets(const AssetListQuery& query = {});
  Version create_asset(const std::string& asset_name, const std::string& version_name,
                       AssetType asset_type, const std::vector<std::string>& dependencies,
                       const std::filesystem::path& tar_path);
  Asset update_asset(const std::string& asset_name, bool is_archived);
  void delete_asset(const std::string& asset_name);

  Lock lock_asset(const std::string& asset_name, const std::string& version_url);
  void unlock_asset(const std::string& asset_name);
  Lock get_asset_lock_details(const std::string& asset_name);

  Version get_asset_version(const std::string& asset_name, const std::string& version_name);
  Version get_latest_asset_version(const std::string& asset_name);
  // The raw bytes of one file of the latest version.
  std::string get_latest_version_file(const std::string& asset_name, const std::string& file_path);
  std::vector<VersionScripts> get_latest_version_scripts(const std::string& asset_name);
  Version get_asset_version_by_id(const std::string& version_id);
  Index get_index(const std::string& asset_name, const std::string& version_name);
  std::vector<Version> list_asset_versions(const std::string& asset_name);
  Version publish_version(const std::string& asset_name, const std::string& version_name,
                          const std::string& new_name);
  Version save_asset(const std::string& asset_name, const std::filesystem::path& changes_path,
                     const std::filesystem::path& tar_path);
  Version save_and_publish_new_asset_version(const std::string& asset_name,
                                             const std::string& version_url,
                                             const std::string& version_name,
                                             const std::vector<std::string>& dependencies,
                                             const std::filesystem::path& changes_path,
                                             const std::filesystem::path& tar_path);

  // `version` depends on `depends_on` from now on / no longer.
  VersionDependency create_dependency(const VersionRef& version, const VersionRef& depends_on);
  void delete_dependency(const VersionRef& version, const VersionRef& depends_on);
  std::vector<Version> list_dependants(const std::string& asset_name,
                                       const std::string& version_name);
  std::vector<Version> list_dependencies(const std::string& asset_name,
                                         const std::string& version_name);

  // Git repositories. Identifiers are UUIDs in any form that utils::canonical_uuid reads (they
  // go into the path in canonical form); another text throws std::invalid_argument before any
  // request.
  utils::OrderedJson create_git_repository(const utils::OrderedJson& repository);
  utils::OrderedJson get_git_repository(std::string_view repository_id);
  utils::OrderedJson list_git_suite(std::string_view repository_id);
  utils::OrderedJson create_git_suite(std::string_view repository_id,
                                      const std::string& relative_path);
  // The answer itself: 204 with no body while the service is still reading the repository.
  utils::http::HttpResponse list_available_suites_in_repository(std::string_view repository_id);
  utils::http::HttpResponse list_available_suites_scripts(std::string_view repository_id,
                                                          std::string_view suite_id);

 private:
  utils::http::HttpResponse send(std::string method, RestRequest request);
  // The three uploads: a time-out becomes TimeoutException naming the asset.
  utils::http::HttpResponse upload(const std::string& asset_name, RestRequest request);

  const AssetManagerConfig& config_;
  utils::http::HttpClient& http_;
  std::function<bool(std::uint64_t, std::uint64_t)> upload_progress_;
  std::function<bool()> stop_check_;
};

}  // namespace asset_manager
