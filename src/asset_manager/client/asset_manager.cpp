#include "asset_manager/client/asset_manager.h"

#include <exception>
#include <utility>

#include "asset_manager/client/error_handler.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/service_log.h"

namespace asset_manager {

namespace http = utils::http;

namespace {

std::unique_ptr<http::HttpClient> shared_client(const AssetManagerConfig& config,
                                                AssetManagerOptions& options) {
  return std::make_unique<http::HttpClient>(http::HttpClientOptions{
      .retry = http::asset_manager_retry_policy(config.max_retries()),
      .default_headers = config.extra_headers(),
      .verify_tls = config.verify_ssl_cert(),
      .ca_bundle = config.ca_bundle(),
      .ca_folder = config.ca_folder(),
      .sleeper = std::move(options.sleeper),
  });
}

}  // namespace

void rethrow_translated() {
  try {
    throw;
  } catch (const http::ConnectError& error) {
    std::throw_with_nested(ConnectionException("Failed to connect to " + error.url()));
  } catch (const http::TimeoutError& error) {
    std::throw_with_nested(TimeoutException("Request timed out: " + error.url()));
  } catch (const http::StatusError& error) {
    translate_exception(error);
  }
}

AssetManager::AssetManager(AssetManagerConfig config, AssetManagerOptions options)
    : config_(std::move(config)),
      http_(shared_client(config_, options)),
      client_(config_, *http_),
      file_downloader_(config_, *http_) {}

Asset AssetManager::get_asset(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Getting asset {}", asset_name);
    return client_.get_asset(asset_name);
  });
}

std::vector<Asset> AssetManager::list_assets(const AssetListQuery& query) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Listing assets");
    return client_.list_assets(query);
  });
}

Lock AssetManager::get_asset_lock_details(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Getting lock details for asset {}", asset_name);
    return client_.get_asset_lock_details(asset_name);
  });
}

std::vector<Version> AssetManager::list_asset_versions(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Listing available versions for asset {}", asset_name);
    return client_.list_asset_versions(asset_name);
  });
}

Version AssetManager::get_latest_asset_version(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Getting latest version of asset {}", asset_name);
    return client_.get_latest_asset_version(asset_name);
  });
}

Version AssetManager::get_asset_version(const std::string& asset_name,
                                        const std::string& version_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Getting asset {} version {}", asset_name, version_name);
    return client_.get_asset_version(asset_name, version_name);
  });
}

std::vector<Version> AssetManager::list_dependants(const std::string& asset_name,
                                                   const std::string& version_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Listing dependants for asset {}, version {}", asset_name,
                       version_name);
    return client_.list_dependants(asset_name, version_name);
  });
}

std::vector<Version> AssetManager::list_dependencies(const std::string& asset_name,
                                                     const std::string& version_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Listing dependencies for asset {}, version {}",
                       asset_name, version_name);
    return client_.list_dependencies(asset_name, version_name);
  });
}

void AssetManager::delete_asset(const std::string& asset_name) {
  translate_exceptions([&] { client_.delete_asset(asset_name); });
}

Version AssetManager::publish_asset_version(const std::string& asset_name,
                                            const std::string& new_version_name,
                                            const std::string& existing_version_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Publishing version {} of asset {}", new_version_name,
                       asset_name);
    return client_.publish_version(asset_name, existing_version_name, new_version_name);
  });
}

VersionDependency AssetManager::create_dependency(const VersionRef& version,
                                                  const VersionRef& depends_on) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(),
                       "Creating dependency between asset {}, version {}, and asset {}, version {}",
                       version.asset, version.version, depends_on.asset, depends_on.version);
    return client_.create_dependency(version, depends_on);
  });
}

void AssetManager::delete_dependency(const VersionRef& version, const VersionRef& depends_on) {
  translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(),
                       "Deleting dependency between asset {}, version {}, and asset {}, version {}",
                       version.asset, version.version, depends_on.asset, depends_on.version);
    client_.delete_dependency(version, depends_on);
  });
}

Asset AssetManager::archive_asset(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Archiving asset {}", asset_name);
    return client_.update_asset(asset_name, true);
  });
}

Asset AssetManager::unarchive_asset(const std::string& asset_name) {
  return translate_exceptions([&] {
    SPDLOG_LOGGER_INFO(service_logger(), "Unarchiving asset {}", asset_name);
    return client_.update_asset(asset_name, false);
  });
}

utils::OrderedJson AssetManager::ping() { return client_.ping(); }

std::string AssetManager::get_latest_version_file(const std::string& asset_name,
                                                  const std::string& file_path) {
  return client_.get_latest_version_file(asset_name, file_path);
}

std::vector<VersionScripts> AssetManager::get_latest_version_scripts(
    const std::string& asset_name) {
  return client_.get_latest_version_scripts(asset_name);
}

}  // namespace asset_manager
