// AssetManagerConfig: where the Versioned Asset Manager is, how to authenticate to it, the time
// limits and retry count of its clients, and every URL that the REST client calls.
//
// Thread-safety: built before any thread uses it and only read afterwards (set_auth_token is for
// set-up). Reading auth_token may ask the authenticator, which guards its own token cache; all
// other members are plain reads, safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http.h"
#include "utils/stop_check.h"

namespace iam::auth {
class Authenticator;
}

namespace asset_manager {

// Path prefix of every REST endpoint.
inline constexpr std::string_view API_URL_PATH = "asset_manager/api/v1";

using Segments = std::vector<std::string>;

struct AssetManagerSettings {
  // Host name or IP address, optionally ":" and a port; no scheme and no path.
  std::string address{};
  std::string scheme = "http";  // "http" or "https"
  // A static bearer token; when absent or empty, the authenticator's service token is used.
  std::optional<std::string> auth_token{};
  // Connections that one batch of file fetches opens to one host at a time.
  int max_connections = 6;
  // The three upload calls (create, save, save and publish).
  utils::http::Seconds upload_timeout = std::chrono::seconds(300);
  // Each file fetch of a batch, waiting for a free connection and reading the body included.
  utils::http::Seconds download_timeout = std::chrono::seconds(300);
  // Every other REST call and the single file fetches.
  utils::http::Seconds rest_timeout = std::chrono::seconds(30);
  // Retries of the shared HTTP client in all.
  int max_retries = 5;
  bool verify_ssl_cert = true;
  // Source of fresh service tokens when there is no static token; shared with its other users.
  std::shared_ptr<iam::auth::Authenticator> authenticator{};
  // Sent with every request of the shared client and the file downloader.
  utils::http::Headers extra_headers{};
  // Trusted certificates (PEM file) for verification; the system store when none.
  std::optional<std::string> ca_bundle{};
  // A hashed folder of trusted certificates (SSL_CERT_DIR); the authenticator's when none (it
  // read the same environment), else the system's folder.
  std::optional<std::string> ca_folder{};
};

class AssetManagerConfig {
 public:
  explicit AssetManagerConfig(AssetManagerSettings settings);

  const AssetManagerSettings& settings() const { return settings_; }
  const std::string& address() const { return settings_.address; }
  const std::string& scheme() const { return settings_.scheme; }
  int max_connections() const { return settings_.max_connections; }
  utils::http::Seconds upload_timeout() const { return settings_.upload_timeout; }
  utils::http::Seconds download_timeout() const { return settings_.download_timeout; }
  utils::http::Seconds rest_timeout() const { return settings_.rest_timeout; }
  int max_retries() const { return settings_.max_retries; }
  bool verify_ssl_cert() const { return settings_.verify_ssl_cert; }
  const utils::http::Headers& extra_headers() const { return settings_.extra_headers; }
  const std::optional<std::string>& ca_bundle() const { return settings_.ca_bundle; }
  std::optional<std::string> ca_folder() const;

  // The static token when it is set and not empty, else the authenticator's current service
  // token (asked anew on every read; it renews the token near its expiry), else the static
  // token as it is (none or empty). May block on the token endpoint; `stop` ends that wait
  // within a second (utils::StoppedError).
  std::optional<std::string> auth_token(const utils::StopCheck& stop = {}) const;
  void set_auth_token(std::optional<std::string> token);

  // "{scheme}://{address}", no slash at the end.
  std::string base_url() const;

  // The URL path of the segments: each one stripped of its outer slashes and cut at the inner
  // ones, all pieces joined with "/", then percent-encoded (every UTF-8 byte but A-Z, a-z, 0-9,
  // "_", ".", "-", "~" and "/"). No leading slash.
  static std::string _join_path_segments(const Segments& segments);

  // "{base_url}/asset_manager/api/v1/{segments}".
  std::string api_url(const Segments& segments = {}) const;
  std::string api_repositories_url(const Segments& segments = {}) const;
  std::string api_asset_url(std::string_view asset_name, const Segments& segments = {}) const;
  std::string api_version_url(std::string_view asset_name, std::string_view version_name,
                              const Segments& segments = {}) const;
  std::string api_version_dependant_url(std::string_view asset_name, std::string_view version_name,
                                        const Segments& segments = {}) const;
  std::string api_version_dependency_url(std::string_view asset_name, std::string_view version_name,
                                         const Segments& segments = {}) const;
  // "{base_url}/assets/{version_url}/{segments}", no API prefix.
  std::string download_url(std::string_view version_url, const Segments& segments = {}) const;

 private:
  std::string url_of(const Segments& segments) const;

  AssetManagerSettings settings_;
};

}  // namespace asset_manager
