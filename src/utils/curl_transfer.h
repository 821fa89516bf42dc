// One libcurl transfer as every source of this process that drives libcurl itself (the blocking
// client, the parallel file downloader) sets it up and reads its failure back: one set-up from
// settings (where to, how to connect and whom to trust, time limits, headers, where the body
// goes), and one typed error of a failed transfer. Includes the libcurl header, so keep it out of
// other headers. Stateless; safe from any thread (each call works on the handle it is given).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace utils::http {

// Initialises libcurl once per process, before the first handle is made.
void ensure_curl_initialised();

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Adds one line to `list` as libcurl reads it: "name: value"; "name:" sends no such header at
// all, libcurl's own included; "name;" sends it with an empty value.
void append_header_line(HeaderList& list, const char* line);

// Adds the request header `name: value` to `list`. An empty value is sent as "name:" (written
// "name;" for libcurl, which would take "name:" as "send no such header").
void append_header(HeaderList& list, const std::string& name, const std::string& value);

// `text`'s characters when given; nullptr (the setting's "none") when not.
inline const char* c_str_or_null(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// What a transfer is set up with. libcurl copies the strings when they are set; `error_buffer`,
// `headers` and `write_data` must outlive the transfer.
struct TransferSettings {
  const char* url = nullptr;
  char* error_buffer = nullptr;  // CURL_ERROR_SIZE bytes: libcurl's own text of a failure
  // Peer and host name verification, against `ca_bundle` (a PEM file; libcurl's built-in bundle
  // when none) and `ca_folder` (a hashed certificate folder as SSL_CERT_DIR names it; the
  // system's folder when none), both trusted when both are given. On Windows the system
  // certificate store is trusted beside them.
  bool verify_tls = true;
  const char* ca_bundle = nullptr;
  const char* ca_folder = nullptr;
  bool use_proxy = true;  // false: connect directly whatever http_proxy/https_proxy say
  // Asks for every content encoding libcurl can decode (Accept-Encoding) and decodes the body.
  // False: no Accept-Encoding header, the body as sent.
  bool accept_encoding = false;
  std::optional<std::chrono::milliseconds> connect_timeout{};
  // The whole transfer; in a multi handle the wait for a free connection counts too.
  std::optional<std::chrono::milliseconds> total_timeout{};
  const curl_slist* headers = nullptr;  // none: libcurl's own headers only
  curl_write_callback write = nullptr;
  void* write_data = nullptr;
};

// Sets `easy` up by `settings`, over connections that programs started by this process do not
// inherit. Redirects are never followed by libcurl (each caller follows them within the origin
// asked for, which libcurl cannot check); only http and https are spoken; no signals are used.
void configure_transfer(CURL* easy, const TransferSettings& settings);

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
