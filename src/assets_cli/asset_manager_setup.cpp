#include "assets_cli/asset_manager_setup.h"

#include <utility>

#include "asset_manager/client/asset_manager.h"
#include "asset_manager/common/constants.h"
#include "iam/auth/authenticator.h"
#include "utils/log.h"

namespace assets_cli {
namespace {

const utils::log::Logger& logger() {
  static const utils::log::Logger instance =
      utils::log::get(std::string(asset_manager::SERVICE_NAME));
  return instance;
}

std::shared_ptr<iam::auth::Authenticator> client_credentials_authenticator(
    const ClientCredentials& client, const TransportOptions& transport,
    const platform::Environment& env) {
  const iam::auth::Keywords keywords = {
      {"KEYCLOAK_ENABLED", true},
      {"KEYCLOAK_TOKEN_URL", client.token_url},
      {"KEYCLOAK_CLIENT_ID", client.client_id},
      {"KEYCLOAK_CLIENT_SECRET", client.client_secret},
  };
  auto authenticator = std::make_shared<iam::auth::Authenticator>(iam::auth::AuthenticatorOptions{
      .config = iam::auth::AuthConfig(keywords),
      .auth_token = std::nullopt,
      .environment = env,
      .ca_bundle = transport.ca_bundle,
      .ca_folder = transport.ca_folder,
  });
  SPDLOG_LOGGER_DEBUG(logger(), "Requesting a service token for client {} from {}",
                      client.client_id, client.token_url);
  if (!authenticator->service_token()) {
    throw iam::auth::AuthenticatorError("The token endpoint gave no access token");
  }
  return authenticator;
}

}  // namespace

std::unique_ptr<asset_manager::AssetManager> open_asset_manager(
    const ConnectionSettings& connection, const TransportOptions& transport,
    const platform::Environment& env) {
  std::shared_ptr<iam::auth::Authenticator> authenticator;
  if (!connection.static_token && connection.client) {
    authenticator = client_credentials_authenticator(*connection.client, transport, env);
  }
  asset_manager::AssetManagerConfig config(asset_manager::AssetManagerSettings{
      .address = connection.server.address,
      .scheme = connection.server.scheme,
      .auth_token = connection.static_token,
      .upload_timeout = transport.upload_timeout,
      .max_retries = transport.max_retries,
      .verify_ssl_cert = transport.verify_tls,
      .authenticator = std::move(authenticator),
      .ca_bundle = transport.ca_bundle,
      .ca_folder = transport.ca_folder,
  });
  SPDLOG_LOGGER_DEBUG(logger(), "Asset manager at {} ({} bearer token, {} retries, TLS {})",
                      config.base_url(), connection.static_token ? "static" : "client-credentials",
                      transport.max_retries, transport.verify_tls ? "verified" : "not verified");
  return std::make_unique<asset_manager::AssetManager>(std::move(config));
}

}  // namespace assets_cli
