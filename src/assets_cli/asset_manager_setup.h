// Builds the asset manager facade that a command talks to, from the resolved connection: the
// static token, or an Authenticator for client-credentials tokens whose first token is fetched
// here. Main thread only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "assets_cli/connection_settings.h"
#include "platform/environment.h"
#include "utils/http.h"

namespace asset_manager {
class AssetManager;
}

namespace assets_cli {

struct TransportOptions {
  bool verify_tls = true;
  int max_retries = 5;
  utils::http::Seconds upload_timeout = std::chrono::seconds(kDefaultUploadTimeout);
  std::optional<std::string> ca_bundle{};  // PEM file; the system store when none
  std::optional<std::string> ca_folder{};  // a hashed folder of trusted certificates, beside it
};

// Makes no request with a static token. With client credentials it asks the token endpoint once,
// so that a refused or unreachable token endpoint is reported as itself (the authenticator's
// HTTP error or AuthenticatorError) rather than as a failure of the first asset manager call;
// later calls reuse the cached token. Throws iam::auth::AuthConfigError for a token URL without
// a realm.
std::unique_ptr<asset_manager::AssetManager> open_asset_manager(
    const ConnectionSettings& connection, const TransportOptions& transport,
    const platform::Environment& env);

}  // namespace assets_cli
