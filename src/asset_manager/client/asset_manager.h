// AssetManager: the client facade of the Versioned Asset Manager. It owns the configuration, the
// one shared HTTP client (connection reuse, the retry policy of the asset manager) and the REST
// client built on both, and turns transport and HTTP failures into the asset manager's error
// kinds (translate_exceptions).
//
// Thread-safety: the shared HTTP client serialises its requests, so the operations may be called
// from several threads; each call blocks its caller, back-off waits included.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asset_manager/client/config.h"
#include "asset_manager/client/rest_client.h"
#include "utils/http.h"

namespace asset_manager {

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

class AssetManager {
 public:
  // Builds the shared HTTP client and the REST client; makes no request.
  explicit AssetManager(AssetManagerConfig config, AssetManagerOptions options = {});
  AssetManager(const AssetManager&) = delete;
  AssetManager& operator=(const AssetManager&) = delete;

  const AssetManagerConfig& config() const { return config_; }
  AssetManagerClient& client() { return client_; }
  utils::http::HttpClient& http() { return *http_; }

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

  // Not wrapped: the HTTP client's own failures reach the caller.
  utils::OrderedJson ping();
  std::string get_latest_version_file(const std::string& asset_name, const std::string& file_path);
  std::vector<VersionScripts> get_latest_version_scripts(const std::string& asset_name);

 private:
  AssetManagerConfig config_;
  std::unique_ptr<utils::http::HttpClient> http_;
  AssetManagerClient client_;
};

}  // namespace asset_manager
