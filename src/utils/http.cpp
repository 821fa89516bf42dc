#include "utils/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <variant>

#include "utils/curl_transfer.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/proxy.h"
#include "utils/text.h"
#include "utils/url.h"

namespace utils::http {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// The title of an HTML error page, whitespace folded; empty when there is none. A front end
// often says only there why it refused ("400 No required SSL certificate was sent"). Looked for
// in the page's first bytes only: the title sits in its head.
std::string page_title(std::string_view body) {
  constexpr std::size_t kTitleSearchBytes = 4096;
  constexpr std::size_t kMaxTitleChars = 120;
  std::string head(body.substr(0, kTitleSearchBytes));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t open = head.find("<title>");
  if (open == std::string::npos) return "";
  const std::size_t start = open + 7;
  const std::size_t close = head.find("</title>", start);
  if (close == std::string::npos) return "";
  std::string folded;
  for (const char c : body.substr(start, close - start)) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (space && (folded.empty() || folded.back() == ' ')) continue;
    folded += space ? ' ' : c;
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return folded.empty() ? "" : text::printable_cut(folded, kMaxTitleChars);
}

std::string status_error_text(long status, const std::string& reason, const std::string& url,
                              std::string_view body) {
  const char* kind = status >= 500 ? "Server Error" : "Client Error";
  std::string text = std::to_string(status) + " " + kind + ": " + reason + " for url: " + url;
  // A title that only repeats the status line adds nothing.
  const std::string title = page_title(body);
  if (!title.empty() && title != std::to_string(status) + " " + reason) {
    text += " (the page says \"" + title + "\")";
  }
  return text;
}

// Seconds that a Retry-After value names (a number of seconds or an HTTP date); nothing when it
// is neither.
std::optional<Seconds> parse_retry_after(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Seconds(std::strtod(std::string(value).c_str(), nullptr));
  }
  const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return Seconds(std::max<double>(0, std::difftime(when, now)));
}

// True once the caller has given the request up.
bool stopped(const HttpRequest& request) { return request.stop && request.stop(); }

// A request given up by its stop between two attempts: the kind a stopped exchange fails with.
[[noreturn]] void throw_stopped_wait(const HttpRequest& request) {
  throw HttpError("Stopped while waiting to retry " + request.method + " " + request.url,
                  request.url);
}

// The wait before the next attempt, on the calling thread in slices of kStopPollInterval, so a
// stop takes effect within one slice however long the wait.
void wait_unless_stopped(Seconds wait, const HttpRequest& request) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (stopped(request)) throw_stopped_wait(request);
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kStopPollInterval));
  }
  if (stopped(request)) throw_stopped_wait(request);
}

using Failure = TransferFailure;
using Phase = FailurePhase;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Where the body goes and how much of it may come.
struct BodySink {
  CURL* curl;
  std::string* body;
  std::optional<std::size_t> limit;
  bool exceeded = false;
  // A good answer's body goes to `file` instead, when one is given (see HttpRequest::body_file).
  std::FILE* file = nullptr;
  std::uint64_t* spooled = nullptr;
  int file_error = 0;             // errno of a failed write to `file`
  std::optional<bool> to_file{};  // decided by the status, at the first piece
};

// The most room taken ahead on the word of a Content-Length alone.
constexpr std::size_t kMaxBodyReserve = std::size_t{256} << 20;

// A body of megabytes (a test tool's screen) arrives in pieces of 16 KiB: with its announced
// length the buffer is allocated once instead of being regrown and copied some twenty times.
void reserve_announced_length(const BodySink& sink) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  std::size_t room = std::min(static_cast<std::size_t>(announced), kMaxBodyReserve);
  if (sink.limit) room = std::min(room, *sink.limit);
  try {
    sink.body->reserve(room);
  } catch (const std::bad_alloc&) {
    // Growing piece by piece still works for what really comes.
  }
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (sink->file != nullptr && !sink->to_file) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->to_file = status < 400;  // an error body stays in memory for the StatusError
  }
  if (sink->to_file.value_or(false)) {
    if (sink->limit && *sink->spooled + length > *sink->limit) {
      sink->exceeded = true;
      return 0;
    }
    if (std::fwrite(data, 1, length, sink->file) != length) {
      sink->file_error = errno != 0 ? errno : EIO;
      return 0;
    }
    *sink->spooled += length;
    return length;
  }
  if (sink->limit && sink->body->size() + length > *sink->limit) {
    sink->exceeded = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  if (sink->body->empty()) reserve_announced_length(*sink);
  sink->body->append(data, length);
  return length;
}

std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): only the last one's headers count.
    response->headers.clear();
    response->reason.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) response->reason = std::string(trim(line.substr(second)));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::chrono::milliseconds to_millis(Seconds s) {
  return std::chrono::milliseconds(std::max(1L, static_cast<long>(std::ceil(s.count() * 1000.0))));
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

StatusError::StatusError(long status, std::string reason, Headers headers, std::string body,
                         std::string url)
    // `body` is copied, not moved: the text reads it, and the order in which the arguments are
    // made is open.
    : StatusError(status_error_text(status, reason, url, body), status, reason, std::move(headers),
                  body, url) {}

StatusError::StatusError(std::string message, long status, std::string reason, Headers headers,
                         std::string body, std::string url)
    : HttpError(message, url),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

BodyTooLargeError::BodyTooLargeError(std::size_t limit, std::string url)
    : HttpError("Response body of " + url + " is larger than " + std::to_string(limit) + " bytes",
                url),
      limit_(limit) {}

RetryError::RetryError(long status, Headers headers, std::string body, std::string url)
    : HttpError("Max retries exceeded with url: " + url + " (too many " + std::to_string(status) +
                    " error responses)",
                url),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

Seconds RetryPolicy::backoff(int retry) const {
  if (retry <= 1) return Seconds(0);
  const double wait = backoff_factor * std::pow(2.0, retry - 1);
  return std::min(Seconds(wait), backoff_max);
}

RetryPolicy no_retry_policy() { return RetryPolicy{}; }

RetryPolicy authenticator_retry_policy() {
  RetryPolicy policy;
  policy.total = 7;
  policy.statuses = {408, 500, 502, 503, 504};
  policy.methods = {"DELETE", "GET", "HEAD", "OPTIONS", "PUT", "TRACE", "POST"};
  policy.backoff_factor = 0.5;
  return policy;
}

RetryPolicy asset_manager_retry_policy(int max_retries) {
  RetryPolicy policy;
  policy.total = max_retries;
  policy.statuses = {429, 502, 503, 504};
  policy.methods = {"GET", "POST", "PUT", "DELETE"};
  policy.backoff_factor = 1;
  return policy;
}

void HttpRequest::set_header(std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpRequest::remove_header(const std::string& name) {
  std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
  omit_headers.push_back(name);
}

std::string form_encode(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
  // A space becomes "+", every other reserved byte a percent escape.
  const auto encode = [](std::string& out, std::string_view text) {
    std::string encoded = url::percent_encode(text, " ");
    std::replace(encoded.begin(), encoded.end(), ' ', '+');
    out += encoded;
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!value) continue;
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, *value);
  }
  return out;
}

void HttpRequest::set_form(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
  body = form_encode(fields);
  set_header("Content-Type", "application/x-www-form-urlencoded");
}

void HttpRequest::set_json(const OrderedJson& value) {
  body = compact_text(value);
  set_header("Content-Type", "application/json");
}

void HttpResponse::raise_for_status() const {
  if (status >= 400) throw StatusError(status, reason, headers, body, url);
}

struct HttpClient::Handle {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  ensure_curl_initialised();
  handle_->easy = curl_easy_init();
  if (handle_->easy == nullptr) throw std::runtime_error("cannot create an HTTP client handle");
}

HttpClient::~HttpClient() = default;

namespace {

// The time limits of one attempt: the connection's (`connect_timeout`, else `timeout`) and the
// whole attempt's (`total_timeout`), each cut to `left`, what remains of the call's deadline
// when it has one. The wait for data (`timeout`) is timed by the progress callback.
std::optional<std::chrono::milliseconds> connect_limit(const HttpRequest& request,
                                                       std::optional<Seconds> left) {
  auto connect = request.connect_timeout ? request.connect_timeout : request.timeout;
  if (left && (!connect || *left < *connect)) connect = left;
  if (!connect) return std::nullopt;
  return to_millis(*connect);
}

std::optional<std::chrono::milliseconds> total_limit(const HttpRequest& request,
                                                     std::optional<Seconds> left) {
  auto total = request.total_timeout;
  if (left && (!total || *left < *total)) total = left;
  if (!total) return std::nullopt;
  return to_millis(*total);
}

// The method and the body: multipart parts, a form or JSON text, or none. The returned parts
// must outlive the transfer.
std::unique_ptr<curl_mime, MimeDeleter> set_method_and_body(CURL* curl,
                                                            const HttpRequest& request) {
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(curl));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (part.path) {
        curl_mime_filedata(p, part.path->c_str());
        if (part.filename) curl_mime_filename(p, part.filename->c_str());
      } else {
        curl_mime_data(p, part.value.data(), part.value.size());
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
        !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  return mime;
}

// Default headers, unless the request names the same header; then the request's own. The
// returned list must outlive the transfer.
HeaderList request_headers(const HttpClientOptions& options, const HttpRequest& request) {
  HeaderList list;
  for (const auto& header : options.default_headers) {
    const std::string& name = header.first;
    const bool omitted =
        std::any_of(request.omit_headers.begin(), request.omit_headers.end(),
                    [&](const std::string& omit) { return same_name(omit, name); });
    if (!omitted && !find_header(request.headers, name)) append_header(list, name, header.second);
  }
  for (const auto& [name, value] : request.headers) append_header(list, name, value);
  if (!find_header(request.headers, "Expect")) {
    append_header_line(list, "Expect:");  // no 100-continue round trip
  }
  return list;
}

// What the progress callback of one transfer watches: the upload reports and the idle deadline.
struct ProgressWatch {
  const HttpRequest* request;
  std::optional<IdleDeadline> idle{};  // timed from the connection on (the connect time-out before)
  bool connected = false;
  bool timed_out = false;
};

// libcurl calls this once the connection is made or reused, right before the request goes out.
int note_connected(void* data, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                   int /*conn_primary_port*/, int /*conn_local_port*/) {
  auto& watch = *static_cast<ProgressWatch*>(data);
  watch.connected = true;
  if (watch.idle) watch.idle->restart(IdleDeadline::Clock::now());
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this while the transfer moves and at least once a second while it waits.
int watch_progress(void* data, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow) {
  auto& watch = *static_cast<ProgressWatch*>(data);
  if (watch.request->stop && watch.request->stop()) return 1;  // the caller gave it up
  if (watch.request->upload_progress &&
      !watch.request->upload_progress(static_cast<std::uint64_t>(ulnow),
                                      static_cast<std::uint64_t>(ultotal))) {
    return 1;  // the caller stopped the exchange: CURLE_ABORTED_BY_CALLBACK, not retried
  }
  const auto moved = static_cast<std::uint64_t>(dlnow) + static_cast<std::uint64_t>(ulnow);
  if (watch.connected && watch.idle && watch.idle->expired(moved, IdleDeadline::Clock::now())) {
    watch.timed_out = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

// One exchange on the handle; a transport failure comes back as a Failure, never thrown.
// `redirect_url` gets the absolute URL of a redirect answer's Location (empty for none).
std::variant<HttpResponse, Failure> perform(CURL* curl, char* error_buffer,
                                            const HttpClientOptions& options,
                                            const HttpRequest& request, std::optional<Seconds> left,
                                            std::string& redirect_url) {
  curl_easy_reset(curl);  // options only: open connections stay in the handle's cache
  error_buffer[0] = '\0';
  redirect_url.clear();
  HttpResponse response;
  BodySink sink{.curl = curl, .body = &response.body, .limit = request.max_body_bytes};
  if (request.body_file != nullptr) {
    // Each attempt writes from the start; what an earlier one left past its end is not counted.
    std::rewind(request.body_file);
    sink.file = request.body_file;
    sink.spooled = &response.spooled_bytes;
  }
  const HeaderList header_list = request_headers(options, request);
  configure_transfer(curl, {.url = request.url.c_str(),
                            .error_buffer = error_buffer,
                            .verify_tls = options.verify_tls,
                            .ca_bundle = c_str_or_null(options.ca_bundle),
                            .ca_folder = c_str_or_null(options.ca_folder),
                            .use_proxy = options.use_proxy,
                            .accept_encoding = true,
                            .connect_timeout = connect_limit(request, left),
                            .total_timeout = total_limit(request, left),
                            .headers = header_list.get(),
                            .write = write_body,
                            .write_data = &sink});
  const auto mime = set_method_and_body(curl, request);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  ProgressWatch watch{.request = &request, .idle = std::nullopt};
  if (request.timeout) {
    watch.idle.emplace(std::chrono::duration_cast<IdleDeadline::Clock::duration>(*request.timeout),
                       IdleDeadline::Clock::now());
  }
  if (request.upload_progress || request.stop || watch.idle) {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, note_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &watch);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  char* effective_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url);
  response.url = effective_url != nullptr ? effective_url : request.url;

  if (sink.file != nullptr && sink.file_error == 0 && std::fflush(sink.file) != 0) {
    sink.file_error = errno != 0 ? errno : EIO;
  }
  if (sink.file_error != 0) {
    const int error = sink.file_error;
    return Failure{
        std::make_exception_ptr(std::filesystem::filesystem_error(
            "Cannot keep the answer's body", std::error_code(error, std::generic_category()))),
        Phase::kFinal, "body not kept"};
  }
  if (sink.exceeded) {
    return Failure{std::make_exception_ptr(BodyTooLargeError(*sink.limit, request.url)),
                   Phase::kFinal, "body too large"};
  }
  if (watch.timed_out) {
    const std::string text = fmt::format("No data for {} s", request.timeout->count());
    return Failure{std::make_exception_ptr(TimeoutError(text, request.url)), Phase::kRead, text};
  }
  if (code != CURLE_OK) {
    return transfer_failure(curl, code, error_buffer, request.url, watch.connected);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    redirect_url = location;
  }
  if (response.reason.empty()) response.reason = standard_reason(response.status);
  return response;
}

}  // namespace

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

using Clock = std::chrono::steady_clock;

// The request that follows a redirect to `location`, as browsers and libcurl make it: 303 turns
// any method but HEAD into GET, 301 and 302 turn POST into GET; a GET goes without the body.
HttpRequest redirected(const HttpRequest& request, long status, const std::string& location) {
  HttpRequest next = request;
  next.url = location;
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    next.multipart.clear();
    std::erase_if(next.headers, [](const auto& h) { return same_name(h.first, "Content-Type"); });
  }
  return next;
}

}  // namespace

std::string url_origin(std::string_view text) {
  const auto parts = url::split(text);
  if (parts.scheme.empty() || !parts.netloc) return "";
  const auto host_port = url::split_host_port(url::without_user_info(*parts.netloc));
  std::string host(host_port.host);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host_port.ip_literal) host = "[" + host + "]";
  std::string port = host_port.port ? std::string(*host_port.port) : "";
  if (port.empty()) port = parts.scheme == "https" ? "443" : parts.scheme == "http" ? "80" : "";
  return parts.scheme + "://" + host + ":" + port;
}

RedirectError::RedirectError(std::string url, std::string location, long status)
    : HttpError(url + " redirected (" + std::to_string(status) + ") to " +
                    proxy::without_credentials(location) +
                    ", another origin: not followed, the request's credentials are for " +
                    url_origin(url) + " only",
                url),
      location_(proxy::without_credentials(location)),
      status_(status) {}

HttpResponse HttpClient::send(const HttpRequest& request) {
  for (const auto& part : request.multipart) {
    if (part.path && !std::ifstream(path_text::to_path(*part.path), std::ios::binary)) {
      throw std::filesystem::filesystem_error(
          "cannot open upload file", path_text::to_path(*part.path),
          std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  const platform::MutexLock lock(mutex_);
  std::optional<Clock::time_point> end;
  if (request.deadline) {
    end = Clock::now() + std::chrono::duration_cast<Clock::duration>(*request.deadline);
  }
  std::string location;
  HttpResponse response = send_with_retries(request, end, location);
  if (!request.follow_redirects) return response;
  std::optional<HttpRequest> next;
  for (int redirects = 0; is_redirect(response.status) && !location.empty(); ++redirects) {
    const HttpRequest& current = next ? *next : request;
    if (url_origin(location) != url_origin(current.url)) {
      throw RedirectError(current.url, location, response.status);
    }
    if (redirects == kMaxRedirects) {
      throw HttpError(
          "More than " + std::to_string(kMaxRedirects) + " redirects from " + request.url,
          request.url);
    }
    next = redirected(current, response.status, location);
    response = send_with_retries(*next, end, location);
  }
  return response;
}

HttpResponse HttpClient::send_with_retries(const HttpRequest& request,
                                           std::optional<Clock::time_point> end,
                                           std::string& location) {
  const RetryPolicy& policy = options_.retry;
  const bool method_retried = policy.retries_method(request.method);
  const auto left = [&]() -> std::optional<Seconds> {
    if (!end) return std::nullopt;
    return std::chrono::duration_cast<Seconds>(*end - Clock::now());
  };
  for (int retry = 1;; ++retry) {
    if (const auto time_left = left(); time_left && time_left->count() <= 0) {
      throw TimeoutError("No time left for " + request.method + " " + request.url + " within its " +
                             fmt::format("{}", request.deadline->count()) + " s",
                         request.url);
    }
    auto outcome = perform(handle_->easy, handle_->error, options_, request, left(), location);
    const bool retries_left = retry <= policy.total;
    std::optional<Seconds> wait;
    std::string reason;
    std::exception_ptr last_failure;
    std::optional<HttpResponse> last_answer;
    if (auto* failure = std::get_if<Failure>(&outcome)) {
      const bool retryable =
          failure->phase == Phase::kConnect || (failure->phase == Phase::kRead && method_retried);
      if (!retryable || !retries_left) std::rethrow_exception(failure->error);
      reason = failure->reason;
      last_failure = failure->error;
    } else {
      auto& response = std::get<HttpResponse>(outcome);
      std::optional<Seconds> retry_after;
      if (policy.retry_after_statuses.contains(response.status)) {
        if (const auto header = response.header("Retry-After")) {
          retry_after = parse_retry_after(*header);
        }
      }
      const bool status_retried =
          method_retried && (policy.statuses.contains(response.status) || retry_after.has_value());
      if (!status_retried) return std::move(response);
      if (!retries_left) {
        throw RetryError(response.status, std::move(response.headers), std::move(response.body),
                         response.url);
      }
      if (retry_after && *retry_after > kMaxRetryAfter) {
        SPDLOG_LOGGER_WARN(
            utils::log::root(), "{} {} asks to retry after {} s; waiting {} s, the longest allowed",
            request.method, request.url, retry_after->count(), Seconds(kMaxRetryAfter).count());
        retry_after = kMaxRetryAfter;
      }
      wait = retry_after;
      last_answer = std::move(response);
    }
    const Seconds pause = wait ? *wait : policy.backoff(retry);
    if (const auto time_left = left(); time_left && pause >= *time_left) {
      // The next attempt could not begin within the call's time: give up now, not at the end.
      SPDLOG_LOGGER_WARN(utils::log::root(), "Giving up {} {}: no time left for a retry",
                         request.method, request.url);
      if (last_failure) std::rethrow_exception(last_failure);
      throw RetryError(last_answer->status, std::move(last_answer->headers),
                       std::move(last_answer->body), last_answer->url);
    }
    if (last_failure) {
      SPDLOG_LOGGER_WARN(utils::log::root(), "Retrying {} {} ({} of {}) after: {}", request.method,
                         request.url, retry, policy.total, reason);
    } else {
      SPDLOG_LOGGER_DEBUG(utils::log::root(), "Retrying {} {} ({} of {}) after status {}",
                          request.method, request.url, retry, policy.total, last_answer->status);
    }
    if (options_.sleeper) {
      options_.sleeper(pause);
      if (stopped(request)) throw_stopped_wait(request);
    } else {
      wait_unless_stopped(pause, request);
    }
  }
}

}  // namespace utils::http
