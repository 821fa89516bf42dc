// The CA bundle of the TLS clients: the one the user names in the environment, or the system
// certificate store as a PEM bundle where the platform's TLS stack does not read the store itself
// (Windows). Call from one thread at a time (start-up).
//
// The agent hands its bundle to each TLS client itself and never writes SSL_CERT_FILE into its
// own environment: that variable is the user's, and the programs the agent starts see it only
// when the user set it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace platform {

// The bundle named by SSL_CERT_FILE in `env` when that is set and not empty; else nothing, which
// the TLS clients take as the system store.
std::optional<std::string> ca_bundle_file(const Environment& env);

// The hashed certificate folder named by SSL_CERT_DIR in `env` (OpenSSL's layout: one file per
// certificate named by its subject hash, as c_rehash and "openssl rehash" make it) when that is
// set and not empty; else nothing, which the TLS clients take as the system's folder. OpenSSL
// reads the variable as a list separated by ":" (";" on Windows); libcurl takes one folder, so
// the first entry is used.
std::optional<std::string> ca_folder(const Environment& env);

// Where export_system_certificates writes its bundle (a file in the per-user data folder);
// nothing on platforms whose TLS stack reads the store itself.
std::optional<std::string> exported_certificates_file(const Environment& env);

// Writes the trusted root certificates of the system store to exported_certificates_file and
// returns its path; nothing on platforms whose TLS stack reads the store itself. A bundle that
// the user names with SSL_CERT_FILE is added after the store's certificates, so that it widens
// what is trusted rather than replacing the store. The file is replaced whole (written beside
// it, then renamed), so another agent reading it never sees half of it. Throws
// std::runtime_error when the store cannot be exported or the user's bundle cannot be read.
std::optional<std::string> export_system_certificates(const Environment& env);

// `entries` ("NAME=value", as a child process gets them) less an SSL_CERT_FILE entry whose value
// is `agent_bundle` (exported_certificates_file): a child trusts what the user chose, not what
// the agent made for itself. Variable names compare as the platform compares them (without case
// on Windows).
std::vector<std::string> without_agent_ca_bundle(std::vector<std::string> entries,
                                                 const std::optional<std::string>& agent_bundle);

}  // namespace platform
