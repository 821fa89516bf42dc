#include "agent/drive/xmlrpc_client.h"

#include <curl/curl.h>

#include <atomic>

namespace agent::drive {
namespace {

// A larger answer is refused rather than held in memory: results are texts and one screen.
constexpr std::size_t kMaxAnswerBytes = std::size_t{512} * 1024 * 1024;

struct Transfer {
  std::string body;
  std::string status_line;
  bool too_large = false;
  // Idle tracking for the wait-for-data time-out.
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::chrono::milliseconds timeout{0};
  bool idle_timeout = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.0 500 Internal Server Error" -> "500 Internal Server Error"
    const auto trimmed = line.substr(0, line.find_last_not_of("\r\n") + 1);
    const auto blank = trimmed.find(' ');
    t->status_line = blank == std::string_view::npos ? "" : std::string(trimmed.substr(blank + 1));
  }
  return size * count;
}

// Called by curl at least once a second while a transfer runs: fails it once no byte has moved
// in either direction for the time-out.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->timeout) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

struct XmlRpcClient::Connection {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  ~Connection() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

XmlRpcClient::XmlRpcClient(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

XmlRpcClient::~XmlRpcClient() = default;

std::string XmlRpcClient::post(const std::string& document) {
  static CurlGlobal global;
  std::lock_guard lock(mutex_);
  if (!connection_) {
    auto c = std::make_unique<Connection>();
    c->handle = curl_easy_init();
    if (!c->handle) throw XmlRpcTransportError("cannot create an HTTP handle");
    c->headers = curl_slist_append(c->headers, "Content-Type: text/xml");
    c->headers = curl_slist_append(c->headers, "Expect:");
    connection_ = std::move(c);
  }
  CURL* h = connection_->handle;
  Transfer t;
  t.timeout = timeout_;
  t.last_activity = std::chrono::steady_clock::now();
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, connection_->headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "nuv-agent xmlrpc");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, document.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(document.size()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the tool is on the loopback interface
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_CONNECT:
      throw XmlRpcConnectionRefused("Connection refused: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      throw XmlRpcTimeout();
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.idle_timeout) throw XmlRpcTimeout();
      throw XmlRpcTransportError(detail);
    case CURLE_WRITE_ERROR:
      if (t.too_large) {
        throw XmlRpcTransportError("answer larger than " + std::to_string(kMaxAnswerBytes) +
                                   " bytes");
      }
      throw XmlRpcTransportError(detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      throw XmlRpcConnectionAborted("Connection aborted: " + detail);
    default:
      throw XmlRpcTransportError(detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    const std::string where = url_.substr(url_.find("//") + 2);
    throw XmlRpcTransportError("ProtocolError for " + where + ": " + t.status_line);
  }
  return std::move(t.body);
}

}  // namespace agent::drive
