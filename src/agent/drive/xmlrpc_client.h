// XmlRpcClient: the HTTP side of the test tool's XML-RPC interface. POSTs methodCall documents to
// one URL over one reused connection, with a time-out on connecting and on every wait for data,
// and a bound on the size of an answer.
// Thread-safe: calls from several threads are serialised (one connection, one call at a time).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace utils::http {
class HttpClient;
}

namespace agent::drive {

// Transport failures, told apart because the drive reports each in its own words.
class XmlRpcTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Nothing listens at the tool's address.
class XmlRpcConnectionRefused : public XmlRpcTransportError {
 public:
  using XmlRpcTransportError::XmlRpcTransportError;
};
// The tool closed or reset the connection before its answer was complete.
class XmlRpcConnectionAborted : public XmlRpcTransportError {
 public:
  using XmlRpcTransportError::XmlRpcTransportError;
};
// No connection or no data within the time-out. Its text is "timed out".
class XmlRpcTimeout : public XmlRpcTransportError {
 public:
  XmlRpcTimeout() : XmlRpcTransportError("timed out") {}
};

// The tool's answer passed the size limit; the rest of it was not read. The text names the limit.
class XmlRpcAnswerTooLarge : public XmlRpcTransportError {
 public:
  using XmlRpcTransportError::XmlRpcTransportError;
};

class XmlRpcClient {
 public:
  // `url` like "http://127.0.0.1:5400/"; answers longer than `max_answer_bytes` are refused.
  XmlRpcClient(std::string url, std::chrono::milliseconds timeout, std::size_t max_answer_bytes);
  ~XmlRpcClient();
  XmlRpcClient(const XmlRpcClient&) = delete;
  XmlRpcClient& operator=(const XmlRpcClient&) = delete;

  // POSTs `document` as text/xml and returns the response body. Throws XmlRpcConnectionRefused,
  // XmlRpcConnectionAborted, XmlRpcTimeout, XmlRpcAnswerTooLarge (a body over `max_answer_bytes`)
  // or XmlRpcTransportError (an HTTP status other than 200, any other failure).
  std::string post(const std::string& document);

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
  std::size_t max_answer_bytes_;
  // Keeps its connection open between calls and serialises them.
  std::unique_ptr<utils::http::HttpClient> http_;
};

}  // namespace agent::drive
