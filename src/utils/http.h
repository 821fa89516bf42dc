// Blocking HTTP client over one libcurl easy handle (connections are kept open between calls),
// with a urllib3-like retry policy and typed errors. Requests on one HttpClient are serialised by
// an internal mutex, so a client may be shared between threads; calls block the caller,
// back-off waits included (a request's stop ends those too).
//
//   utils::http::HttpClient client({.retry = utils::http::authenticator_retry_policy()});
//   utils::http::HttpRequest request{.method = "POST", .url = token_url, .timeout = 20s};
//   request.set_form({{"grant_type", "client_credentials"}});
//   auto response = client.send(request);  // any status; throws ConnectError, TimeoutError, ...
//   response.raise_for_status();           // StatusError for 400 and above
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"
#include "utils/json_text.h"

namespace utils::http {

using Seconds = std::chrono::duration<double>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// ---- Errors. Every failure of a call derives from HttpError; its text never holds headers or
// bodies (which may carry secrets), only the method, URL and the transport's reason.

class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, std::string url)
      : std::runtime_error(message), url_(std::move(url)) {}
  const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
};

// The server could not be reached: refused, name not resolved, connection dropped before the
// request was sent, or (as ConnectTimeoutError) timed out while connecting.
class ConnectError : public virtual HttpError {
 public:
  ConnectError(const std::string& message, std::string url) : HttpError(message, std::move(url)) {}

 protected:
  ConnectError() : HttpError("", "") {}  // for derived classes, which build HttpError themselves
};

// A time-out: while connecting (ConnectTimeoutError, also a ConnectError) or while waiting for
// response data.
class TimeoutError : public virtual HttpError {
 public:
  TimeoutError(const std::string& message, std::string url) : HttpError(message, std::move(url)) {}
  virtual bool while_connecting() const noexcept { return false; }

 protected:
  TimeoutError() : HttpError("", "") {}
};

class ConnectTimeoutError : public ConnectError, public TimeoutError {
 public:
  ConnectTimeoutError(const std::string& message, std::string url)
      : HttpError(message, std::move(url)) {}
  bool while_connecting() const noexcept override { return true; }
};

// TLS failed: certificate not trusted or host name mismatch, handshake failure. Also a
// ConnectError (the connection was never usable); catch it first to tell the two apart.
class TlsError : public ConnectError {
 public:
  TlsError(const std::string& message, std::string url) : HttpError(message, std::move(url)) {}
};

// An answer with a status of 400 or above, as raise_for_status reports it.
class StatusError : public HttpError {
 public:
  StatusError(long status, std::string reason, Headers headers, std::string body, std::string url);
  // The same with a text of the caller's (one that says what the answer means to it).
  StatusError(std::string message, long status, std::string reason, Headers headers,
              std::string body, std::string url);
  long status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  std::string reason_;
  Headers headers_;
  std::string body_;
};

// A proxy answered the tunnel request (CONNECT) with a status other than 2xx: 407 for missing or
// wrong credentials, 403 for a refused destination. An answer, not a lost connection: never
// retried. The text names the proxy by host and port and its status, never its credentials.
class ProxyRefusalError : public ConnectError {
 public:
  ProxyRefusalError(const std::string& message, std::string url, long status)
      : HttpError(message, std::move(url)), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// The server redirected to another origin (scheme, host or port differ). Never followed: the
// request's credentials (a bearer token, a client secret in the body, configured extra headers)
// are for the origin that was asked, and libcurl would either drop them, making the other origin
// refuse the request for a reason that hides the redirect, or send some of them on. url() is the
// URL asked for; location() the absolute URL the answer names.
class RedirectError : public HttpError {
 public:
  RedirectError(std::string url, std::string location, long status);
  const std::string& location() const noexcept { return location_; }
  long status() const noexcept { return status_; }

 private:
  std::string location_;
  long status_;
};

// Whether `status` is a redirect that names where to go instead (301, 302, 303, 307, 308).
bool is_redirect(long status);

// The origin of an absolute http(s) URL as "scheme://host:port" (scheme and host in lower case,
// the port always written); empty when `url` has none.
std::string url_origin(std::string_view url);

// The retries ran out on a retried status; holds the last answer.
class RetryError : public HttpError {
 public:
  RetryError(long status, Headers headers, std::string body, std::string url);
  long status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  long status_;
  Headers headers_;
  std::string body_;
};

// The response body passed the request's limit; the transfer was stopped. Never retried.
class BodyTooLargeError : public HttpError {
 public:
  BodyTooLargeError(std::size_t limit, std::string url);
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// ---- Retry policy (the rules of urllib3's Retry).
//
// `total` retries at most, counting failed connections, failed reads and retried statuses
// together. A failed connection (nothing was sent) is retried for every method; a failed read
// and a retried status only for `methods`. A status is retried when it is in `statuses`, or when
// it is in `retry_after_statuses` and the answer carries a Retry-After header. Before the n-th
// retry the wait is 0 for n = 1, else min(backoff_max, backoff_factor * 2^(n-1)); a Retry-After
// header on an answer whose status is in `retry_after_statuses` sets the wait instead. TLS
// failures and malformed requests are never retried.
struct RetryPolicy {
  int total = 0;
  std::set<long> statuses;
  std::set<std::string> methods;
  double backoff_factor = 0;
  Seconds backoff_max = std::chrono::seconds(120);
  std::set<long> retry_after_statuses = {413, 429, 503};

  // The back-off before retry number `retry` (1 for the first).
  Seconds backoff(int retry) const;
  bool retries_method(std::string_view method) const {
    return methods.contains(std::string(method));
  }
};

// The longest wait that a Retry-After header gets: a larger value (or a date further ahead) waits
// this long. 120 s is the largest back-off that common HTTP clients allow (urllib3's default
// cap); a hostile or broken server asking for a day would otherwise hold the caller that long.
inline constexpr auto kMaxRetryAfter = std::chrono::seconds(120);

// No retries at all.
RetryPolicy no_retry_policy();
// The authenticator's client: 7 retries; 408, 500, 502, 503, 504; DELETE, GET, HEAD, OPTIONS,
// PUT, TRACE, POST; back-off factor 0.5 (waits 0, 1, 2, 4, ... s), at most 120 s.
RetryPolicy authenticator_retry_policy();
// The asset manager's shared client: `max_retries` retries; 429, 502, 503, 504; GET, POST, PUT,
// DELETE; back-off factor 1 (waits 0, 2, 4, 8, ... s), at most 120 s.
RetryPolicy asset_manager_retry_policy(int max_retries);

// ---- Requests and responses.

// One part of a multipart/form-data body: a text field, or a file part with a file name whose
// content is read from `path` when the request is sent.
struct MultipartPart {
  std::string name{};
  std::string value{};                    // text field content
  std::optional<std::string> path{};      // file part: the file to send
  std::optional<std::string> filename{};  // file part: the name given to the server
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};  // replace the client's default headers of the same name
  // Names of the client's default headers that this request goes without.
  std::vector<std::string> omit_headers{};
  std::string body{};
  std::vector<MultipartPart> multipart{};  // when not empty, sent instead of `body`
  // Bounds the wait for the connection and each wait for data: the exchange fails once no byte
  // has moved either way for this long (timed by IdleDeadline, to within a second); none waits
  // without limit. A call whose answer takes long but then arrives is not cut short.
  std::optional<Seconds> timeout{};
  std::optional<Seconds> connect_timeout{};  // overrides `timeout` for the connection
  // Bounds each attempt as a whole, from the connection to the last byte, however steadily the
  // bytes come (a TimeoutError, or ConnectTimeoutError while still connecting). Waits between
  // retries are not counted.
  std::optional<Seconds> total_timeout{};
  // Bounds the whole call: every attempt, redirect and back-off wait. An attempt gets at most
  // the time left; a back-off that would end past it is not waited, the call fails with the
  // last attempt's error at once. None: only the retry policy ends the call.
  std::optional<Seconds> deadline{};
  // Redirects are followed within the origin asked for (scheme, host and port), at most
  // kMaxRedirects of them; a redirect to another origin fails with RedirectError. False: a
  // redirect answer is returned as it is.
  bool follow_redirects = true;
  // A response body longer than this ends the exchange with BodyTooLargeError; none reads any
  // length.
  std::optional<std::size_t> max_body_bytes{};
  // Called on the sending thread as the request body goes out and about once a second while the
  // answer is awaited, with the bytes sent so far and the body's total (0 while unknown); none
  // for no reports. Returning false stops the exchange, which then fails with HttpError and is
  // not retried. Must not throw.
  std::function<bool(std::uint64_t sent, std::uint64_t total)> upload_progress{};
  // Looked at on the sending thread at each progress call (at least one a second while the
  // answer is awaited) and every kStopPollInterval during a back-off or Retry-After wait; true
  // gives the exchange up: it fails with HttpError and is not retried. None: never given up.
  // Must not throw.
  std::function<bool()> stop{};
  // When set, the body of an answer with a status below 400 is written to this file, from its
  // start at each attempt, instead of into HttpResponse::body; HttpResponse::spooled_bytes says
  // how many of the file's bytes are this answer's. For bodies of tens of MiB that are read
  // once (an index). max_body_bytes applies as well; a failed write fails the exchange with
  // std::filesystem::filesystem_error (not retried).
  std::FILE* body_file = nullptr;

  // Sets a header, replacing any of the same name.
  void set_header(std::string name, std::string value);
  // Sends no header of that name, neither the request's own nor a default of the client.
  void remove_header(const std::string& name);
  // application/x-www-form-urlencoded body; fields without a value are left out.
  void set_form(const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);
  // application/json body in the compact one-line form, ASCII-only.
  void set_json(const OrderedJson& value);
};

// The clock of HttpRequest::timeout: fed the bytes moved so far at each progress call of the
// transfer, it says when no byte has moved for longer than the limit. (libcurl's own low-speed
// check averages the speed over several seconds, so a silence was only noticed some seconds after
// the limit.) A plain value for one transfer; not synchronised.
class IdleDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  IdleDeadline(Clock::duration limit, Clock::time_point start)
      : limit_(limit), last_activity_(start) {}

  // Starts the wait anew (the connection is made: the wait for it had a limit of its own).
  void restart(Clock::time_point now) { last_activity_ = now; }

  // True when nothing has moved since the last call for longer than the limit; a change of
  // `moved` (bytes sent plus bytes received) restarts the wait.
  bool expired(std::uint64_t moved, Clock::time_point now) {
    if (moved != moved_) {
      moved_ = moved;
      last_activity_ = now;
      return false;
    }
    return now - last_activity_ > limit_;
  }

 private:
  Clock::duration limit_;
  Clock::time_point last_activity_;
  std::uint64_t moved_ = 0;
};

struct HttpResponse {
  long status = 0;
  std::string reason{};  // from the status line, or the standard phrase
  Headers headers{};     // of the final answer, in the order received
  std::string body{};
  std::uint64_t spooled_bytes = 0;  // the body's length in HttpRequest::body_file, when given
  std::string url{};                // the final URL, after redirects

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // Throws StatusError when the status is 400 or above.
  void raise_for_status() const;
};

// "a=1&b=x+y": form encoding, a space as "+", other reserved characters percent-encoded.
std::string form_encode(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);

struct HttpClientOptions {
  RetryPolicy retry = no_retry_policy();
  Headers default_headers{};  // sent with every request
  bool verify_tls = true;     // verify the peer and its host name against the CA bundle
  // PEM file of the trusted certificates; the system store when none.
  std::optional<std::string> ca_bundle{};
  // A folder of trusted certificates in OpenSSL's hashed layout (c_rehash, "openssl rehash"), as
  // SSL_CERT_DIR names it; trusted besides the bundle. None: the system's folder.
  std::optional<std::string> ca_folder{};
  bool use_proxy = true;  // false: connect directly whatever http_proxy/https_proxy say
  // Back-off and Retry-After waits go through this (tests record them); the request's stop is
  // looked at when it returns. None: the calling thread waits, looking at the request's stop
  // every kStopPollInterval, so a stop ends the wait within that time.
  std::function<void(Seconds)> sleeper{};
};

// The most redirects one call follows (the same as browsers allow, roughly).
inline constexpr int kMaxRedirects = 20;

// How often a back-off wait without a sleeper looks at the request's stop.
inline constexpr auto kStopPollInterval = std::chrono::milliseconds(100);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request by the retry policy and returns the final answer, whatever its status.
  // Throws ConnectError (ProxyRefusalError for a refused tunnel), TimeoutError, TlsError,
  // RetryError, RedirectError or HttpError (malformed URL, file of a multipart part not
  // readable, other transport failures).
  HttpResponse send(const HttpRequest& request) EXCLUDES(mutex_);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Handle;

  // The attempts of one request (no redirect followed) by the retry policy, within `end`.
  // `location` gets the absolute URL that a redirect answer names.
  HttpResponse send_with_retries(const HttpRequest& request,
                                 std::optional<std::chrono::steady_clock::time_point> end,
                                 std::string& location) REQUIRES(mutex_);

  HttpClientOptions options_;
  platform::Mutex mutex_;  // serialises send()
  std::unique_ptr<Handle> handle_ PT_GUARDED_BY(mutex_);
};

}  // namespace utils::http
