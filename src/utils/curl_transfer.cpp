#include "utils/curl_transfer.h"

#include <cstdint>
#include <mutex>

#include "platform/private_files.h"
#include "utils/http.h"
#include "utils/proxy.h"
#include "utils/url.h"

namespace utils::http {

namespace {

// libcurl opens its connections without close-on-exec; this keeps them from the test tool and
// any other program the agent starts. (Its internal wake-up socket pair cannot be reached.)
curl_socket_t open_connection_socket(void* /*context*/, curlsocktype /*purpose*/,
                                     curl_sockaddr* address) {
  const std::intptr_t fd =
      platform::open_private_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

std::string proxy_status_phrase(long status) {
  switch (status) {
    case 403:
      return "Forbidden: the proxy does not allow a tunnel to this destination";
    case 407:
      return "Proxy Authentication Required: the proxy's user or password is missing or wrong";
    case 502:
      return "Bad Gateway: the proxy could not reach the destination";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout: the proxy could not reach the destination in time";
    default:
      return "refused";
  }
}

// "host:port" of the URL's server, as the tunnel request names it.
std::string destination(const std::string& url) {
  const auto parts = url::split(url);
  if (!parts.netloc) return url;
  const auto host_port = url::split_host_port(url::without_user_info(*parts.netloc));
  std::string host(host_port.host);
  if (host_port.ip_literal) host = "[" + host + "]";
  const std::string port = host_port.port && !host_port.port->empty() ? std::string(*host_port.port)
                           : parts.scheme == "https"                  ? "443"
                                                                      : "80";
  return host + ":" + port;
}

// The refusal of a tunnel, when the proxy answered the CONNECT with anything but 2xx. The proxy
// is named by the address libcurl last connected to (the proxy's), never by its setting, which
// may hold credentials.
std::optional<TransferFailure> proxy_refusal(CURL* easy, const std::string& url,
                                             const std::string& prefix) {
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &status) != CURLE_OK || status == 0 ||
      (status >= 200 && status < 300)) {
    return std::nullopt;
  }
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  std::string proxy = ip != nullptr && *ip != '\0' ? std::string(ip) : "the proxy";
  if (proxy.find(':') != std::string::npos) proxy = "[" + proxy + "]";
  if (port > 0) proxy += ":" + std::to_string(port);
  const std::string text = prefix + "The proxy at " + proxy + " refused the tunnel to " +
                           destination(url) + ": " + std::to_string(status) + " " +
                           proxy_status_phrase(status);
  return TransferFailure{std::make_exception_ptr(ProxyRefusalError(text, url, status)),
                         FailurePhase::kFinal, text};
}

// Peer and host name verification and the trusted certificates (see TransferSettings).
void set_trust(CURL* easy, const TransferSettings& settings) {
  const bool verify = settings.verify_tls;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (settings.ca_bundle != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_bundle);
#if defined(_WIN32)
  // OpenSSL knows no Windows store: libcurl reads the store's roots itself, beside the bundle
  // (the user's SSL_CERT_FILE widens what is trusted, as the agent's exported bundle does; that
  // bundle holds the store's roots already, which only adds duplicates). In memory, so no program
  // of the user shares a file for it.
  if (verify) curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // libcurl reads neither SSL_CERT_FILE nor SSL_CERT_DIR itself; its built-in bundle stays
  // trusted beside a folder, as OpenSSL keeps its default file beside SSL_CERT_DIR.
  if (settings.ca_folder != nullptr) curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_folder);
}

}  // namespace

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void append_header_line(HeaderList& list, const char* line) {
  // libcurl gives the list's head back, or none when it could not grow it (the list stays).
  if (curl_slist* grown = curl_slist_append(list.get(), line)) {
    (void)list.release();
    list.reset(grown);
  }
}

void append_header(HeaderList& list, const std::string& name, const std::string& value) {
  append_header_line(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
}

void configure_transfer(CURL* easy, const TransferSettings& settings) {
  curl_easy_setopt(easy, CURLOPT_URL, settings.url);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, settings.error_buffer);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "nuv-agent");
  if (settings.accept_encoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set_trust(easy, settings);
  if (!settings.use_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (settings.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout->count()));
  }
  if (settings.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
  }
  if (settings.headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, settings.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, settings.write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, settings.write_data);
}

TransferFailure transfer_failure(CURL* easy, CURLcode code, const char* error_buffer,
                                 const std::string& url, bool connected,
                                 const std::string& prefix) {
  if (auto refusal = proxy_refusal(easy, url, prefix)) return std::move(*refusal);
  // libcurl quotes a proxy setting it cannot use as it was given, credentials included.
  const std::string text =
      prefix + proxy::without_credentials(error_buffer != nullptr && error_buffer[0] != '\0'
                                              ? error_buffer
                                              : curl_easy_strerror(code));
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool sent = pretransfer > 0;
  if (is_tls_code(code)) {
    return TransferFailure{std::make_exception_ptr(TlsError(text, url)), FailurePhase::kFinal,
                           text};
  }
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransferFailure{std::make_exception_ptr(ConnectError(text, url)),
                             FailurePhase::kConnect, text};
    case CURLE_OPERATION_TIMEDOUT: {
      const std::string_view own(text.c_str() + prefix.size());
      const bool too_slow = own.starts_with("Operation too slow");
      const bool connecting = !too_slow && !connected &&
                              (own.starts_with("Connection timed out") ||
                               own.starts_with("Resolving timed out") || !sent);
      if (connecting) {
        return TransferFailure{std::make_exception_ptr(ConnectTimeoutError(text, url)),
                               FailurePhase::kConnect, text};
      }
      return TransferFailure{std::make_exception_ptr(TimeoutError(text, url)), FailurePhase::kRead,
                             text};
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransferFailure{std::make_exception_ptr(ConnectError(text, url)),
                             sent ? FailurePhase::kRead : FailurePhase::kConnect, text};
    default:
      return TransferFailure{std::make_exception_ptr(HttpError(text, url)), FailurePhase::kFinal,
                             text};
  }
}

}  // namespace utils::http
