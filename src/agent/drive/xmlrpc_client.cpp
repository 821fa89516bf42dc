#include "agent/drive/xmlrpc_client.h"

#include "utils/http.h"

namespace agent::drive {
namespace {

// The transport reports a refused connection and a connection dropped by the tool as one kind
// (ConnectError); curl's own text tells them apart: only a connection that was never made reads
// like this.
bool never_connected(std::string_view text) {
  return text.starts_with("Failed to connect") || text.starts_with("Couldn't connect") ||
         text.starts_with("Could not resolve");
}

}  // namespace

XmlRpcClient::XmlRpcClient(std::string url, std::chrono::milliseconds timeout,
                           std::size_t max_answer_bytes)
    : url_(std::move(url)),
      timeout_(timeout),
      max_answer_bytes_(max_answer_bytes),
      // The tool is on the loopback interface: no proxy, no retries (a call may have run). It
      // speaks plain HTTP and redirects are not followed, so no CA bundle is ever consulted.
      http_(std::make_unique<utils::http::HttpClient>(
          utils::http::HttpClientOptions{.retry = utils::http::no_retry_policy(),
                                         .default_headers = {{"Content-Type", "text/xml"}},
                                         .use_proxy = false})) {}

XmlRpcClient::~XmlRpcClient() = default;

std::string XmlRpcClient::post(const std::string& document) {
  utils::http::HttpRequest request{.method = "POST",
                                   .url = url_,
                                   .body = document,
                                   .timeout = utils::http::Seconds(timeout_),
                                   .follow_redirects = false,
                                   .max_body_bytes = max_answer_bytes_};
  utils::http::HttpResponse response;
  try {
    response = http_->send(request);
  } catch (const utils::http::TimeoutError&) {
    throw XmlRpcTimeout();
  } catch (const utils::http::BodyTooLargeError& e) {
    throw XmlRpcAnswerTooLarge("answer of the test tool is larger than " +
                               std::to_string(e.limit()) + " bytes");
  } catch (const utils::http::ConnectError& e) {
    if (never_connected(e.what())) throw XmlRpcConnectionRefused(e.what());
    throw XmlRpcConnectionAborted(e.what());
  } catch (const std::exception& e) {
    throw XmlRpcTransportError(e.what());
  }
  if (response.status != 200) {
    const std::string where = url_.substr(url_.find("//") + 2);
    throw XmlRpcTransportError("ProtocolError for " + where + ": " +
                               std::to_string(response.status) + " " + response.reason);
  }
  return std::move(response.body);
}

}  // namespace agent::drive
