#include "asset_manager/client/config.h"

#include <utility>

#include "iam/auth/authenticator.h"
#include "utils/url.h"

namespace asset_manager {

namespace {

Segments prefixed(std::vector<std::string> head, const Segments& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

AssetManagerConfig::AssetManagerConfig(AssetManagerSettings settings)
    : settings_(std::move(settings)) {}

std::optional<std::string> AssetManagerConfig::auth_token(const utils::StopCheck& stop) const {
  const bool has_static = settings_.auth_token.has_value() && !settings_.auth_token->empty();
  if (settings_.authenticator && !has_static) return settings_.authenticator->service_token(stop);
  return settings_.auth_token;
}

std::optional<std::string> AssetManagerConfig::ca_folder() const {
  if (settings_.ca_folder || !settings_.authenticator) return settings_.ca_folder;
  return settings_.authenticator->ca_folder();
}

void AssetManagerConfig::set_auth_token(std::optional<std::string> token) {
  settings_.auth_token = std::move(token);
}

std::string AssetManagerConfig::base_url() const {
  return settings_.scheme + "://" + settings_.address;
}

std::string AssetManagerConfig::_join_path_segments(const Segments& segments) {
  std::string joined;
  bool first = true;
  for (const auto& segment : segments) {
    std::string_view piece = segment;
    while (!piece.empty() && piece.front() == '/') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    // Inner slashes stay: they cut the segment into pieces that join with "/" again.
    if (!first) joined += '/';
    joined += piece;
    first = false;
  }
  return utils::url::percent_encode(joined, "/");
}

std::string AssetManagerConfig::url_of(const Segments& segments) const {
  return base_url() + "/" + _join_path_segments(segments);
}

std::string AssetManagerConfig::api_url(const Segments& segments) const {
  return url_of(prefixed({std::string(API_URL_PATH)}, segments));
}

std::string AssetManagerConfig::api_repositories_url(const Segments& segments) const {
  return api_url(prefixed({"repositories"}, segments));
}

std::string AssetManagerConfig::api_asset_url(std::string_view asset_name,
                                              const Segments& segments) const {
  return api_url(prefixed({"assets", std::string(asset_name)}, segments));
}

std::string AssetManagerConfig::api_version_url(std::string_view asset_name,
                                                std::string_view version_name,
                                                const Segments& segments) const {
  return api_asset_url(asset_name, prefixed({"versions", std::string(version_name)}, segments));
}

std::string AssetManagerConfig::api_version_dependant_url(std::string_view asset_name,
                                                          std::string_view version_name,
                                                          const Segments& segments) const {
  return api_version_url(asset_name, version_name, prefixed({"dependants"}, segments));
}

std::string AssetManagerConfig::api_version_dependency_url(std::string_view asset_name,
                                                           std::string_view version_name,
                                                           const Segments& segments) const {
  return api_version_url(asset_name, version_name, prefixed({"dependencies"}, segments));
}

std::string AssetManagerConfig::download_url(std::string_view version_url,
                                             const Segments& segments) const {
  return url_of(prefixed({"assets", std::string(version_url)}, segments));
}

}  // namespace asset_manager
