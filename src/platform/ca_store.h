// The CA bundle of the TLS clients: the one the user names in the environment, or the system
// certificate store as a PEM bundle where the platform's TLS stack does not read the store itself
// (Windows). The functions are safe from any thread.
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

// The bundle that export_system_certificates made in this process; nothing before it ran, and on
// platforms whose TLS stack reads the store itself. Safe from any thread.
std::optional<std::string> exported_certificates_file(const Environment& env);

// Writes the trusted root certificates of the system store to a bundle in the per-user data
// folder and returns its path; nothing on platforms whose TLS stack reads the store itself. A
// bundle that the user names with SSL_CERT_FILE is added after the store's certificates, so that
// it widens what is trusted rather than replacing the store. See publish_ca_bundle for how
// several programs of one user share the folder. Throws std::runtime_error when the store cannot
// be exported, the user's bundle cannot be read or no bundle can be published.
std::optional<std::string> export_system_certificates(const Environment& env);

#if defined(_WIN32)
// Puts `pem` in a file of `folder` and returns its path, shared by every program of the user that
// trusts the same text: the file is named by the text, a file that already holds exactly that text
// is used as it is (never rewritten), and a new one reaches its name only complete (written
// beside it, then renamed). The process then holds the file open until it ends, sharing reading
// only, so no other program can replace or delete a bundle it trusts. Should a different text sit
// under that name and be held, the process uses a bundle of its own instead. Bundles and
// temporary files that ended programs left behind (old, and held by no one) are removed. Safe
// from any thread and from several processes at once.
std::string publish_ca_bundle(const std::string& folder, const std::string& pem);

// Closes the holds that publish_ca_bundle took, so that the files can be removed: for a test that
// removes its folder. A program keeps its holds until it ends.
void release_published_ca_bundles();
#endif

// `entries` ("NAME=value", as a child process gets them) less an SSL_CERT_FILE entry whose value
// is `agent_bundle` (exported_certificates_file): a child trusts what the user chose, not what
// the agent made for itself. Variable names compare as the platform compares them (without case
// on Windows).
std::vector<std::string> without_agent_ca_bundle(std::vector<std::string> entries,
                                                 const std::optional<std::string>& agent_bundle);

}  // namespace platform
