// What every source that drives libcurl itself (the blocking client, the parallel file
// downloader) sets up and reads back the same way: connections that programs started by this
// process do not inherit, the trusted certificates, and the typed error of a failed transfer.
// Includes the libcurl header, so keep it out of other headers. Stateless; safe from any thread
// (each call works on the handle it is given).
#pragma once

#include <curl/curl.h>

#include <exception>
#include <optional>
#include <string>

namespace utils::http {

// Makes `easy` open its connections close-on-exec (libcurl itself opens them inheritable).
void open_private_connections(CURL* easy);

// Peer and host name verification on or off, against `bundle` (PEM file; libcurl's system
// bundle when none) and `folder` (hashed certificate folder, SSL_CERT_DIR; the system folder
// when none), both trusted when both are given. On Windows the system certificate store is
// trusted beside them.
void set_trust(CURL* easy, bool verify, const std::optional<std::string>& bundle,
               const std::optional<std::string>& folder);

// Where a failed transfer broke, for the retry decision of the blocking client.
enum class FailurePhase {
  kConnect,  // nothing was sent: retried for every method
  kRead,     // sent, answer lost: retried for the methods the policy lists
  kFinal,    // an answer or a refusal (TLS, a proxy's status, a malformed request): never retried
};

struct TransferFailure {
  std::exception_ptr error;  // ConnectError, ConnectTimeoutError, TimeoutError, TlsError,
                             // ProxyRefusalError or HttpError
  FailurePhase phase;
  std::string reason;  // the error's text
};

// The typed error of a transfer on `easy` that ended with `code` (not CURLE_OK), for `url`.
// `error_buffer` is the handle's CURLOPT_ERRORBUFFER. `connected`: the connection to the server
// was made, so a time-out is no connect time-out whatever libcurl's timers say. The text never
// holds a proxy's credentials. `prefix` is put in front of the text (to name a file).
TransferFailure transfer_failure(CURL* easy, CURLcode code, const char* error_buffer,
                                 const std::string& url, bool connected,
                                 const std::string& prefix = "");

}  // namespace utils::http
