// The websocket through an HTTP proxy: the CONNECT exchange, the proxy's refusals and faults.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/link/websocket_connection.h"
#include "agent/ws_test_server.h"
#include "iam/auth/log_capture.h"
#include "loopback.h"
#include "utils/base64.h"

namespace agent {
namespace {

using testing::TestWsServer;
using Socket = boost::asio::ip::tcp::socket;

// A proxy for one connection at a time: records each request header, then either answers with
// `answer` and closes, or (no answer given) opens the tunnel to 127.0.0.1:`tunnel_port` and
// relays both ways until either side closes.
class FakeProxy {
 public:
  // The answer of a proxy that never answers: it holds the connection until the client leaves.
  static constexpr const char* kSilent = "(silent)";

  explicit FakeProxy(std::string answer, int tunnel_port = 0)
      : answer_(std::move(answer)),
        tunnel_port_(tunnel_port),
        acceptor_(io_, test_support::loopback_endpoint(0)),
        port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    stopping_ = true;
    // A blocking accept is not woken by closing its socket everywhere: a connection wakes it.
    test_support::port_accepts(port_);
    thread_.join();
  }
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::string url(const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      Socket client(io_);
      boost::system::error_code error;
      acceptor_.accept(client, error);
      if (error || stopping_) return;
      std::string request;
      char c;
      while (request.find("\r\n\r\n") == std::string::npos &&
             boost::asio::read(client, boost::asio::buffer(&c, 1), error) == 1) {
        request.push_back(c);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (answer_ == kSilent) {
        while (boost::asio::read(client, boost::asio::buffer(&c, 1), error) == 1) {
        }
      } else if (!answer_.empty()) {
        boost::asio::write(client, boost::asio::buffer(answer_), error);
      } else {
        relay(client);
      }
    }
  }

  // Copies `from` to `to` until either fails, then ends both directions of both.
  static void copy(Socket& from, Socket& to) {
    char buffer[16384];
    boost::system::error_code error;
    while (!error) {
      const std::size_t got = from.read_some(boost::asio::buffer(buffer), error);
      if (!error) boost::asio::write(to, boost::asio::buffer(buffer, got), error);
    }
    from.shutdown(Socket::shutdown_both, error);
    to.shutdown(Socket::shutdown_both, error);
  }

  void relay(Socket& client) {
    Socket server(io_);
    boost::system::error_code error;
    server.connect(test_support::loopback_endpoint(tunnel_port_), error);
    if (error) return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(established), error);
    // One thread per direction; each ends the other by shutting both sockets down.
    std::thread upstream([&] { copy(client, server); });
    copy(server, client);
    upstream.join();
  }

  const std::string answer_;
  const int tunnel_port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const int port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
};

AgentIdentity identity_of(const TestWsServer& server) {
  return {.host = "127.0.0.1:" + std::to_string(server.port()), .ssl = false};
}

TEST(WebSocketProxy, TunnelCarriesTheUpgradeUnchangedAndSendsTheCredentials) {
  TestWsServer server;
  FakeProxy proxy("", server.port());
  iam::auth::testing::LogCapture log;
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  WebSocketConnection connection(
      identity_of(server), {}, {}, {},
      {.environment = platform::Environment{{"http_proxy", proxy.url("agent:p%40ss%3A1@")},
                                            {"https_proxy", "http://127.0.0.1:1"}}});
  std::thread running([&] { connection.run(); });
  const auto registration = server.next_frame();
  connection.close();
  running.join();

  ASSERT_TRUE(registration) << log.text();
  EXPECT_NE(registration->find("\"register\":true"), std::string::npos);
  EXPECT_EQ(proxy.requests(),
            std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\nProxy-Authorization: Basic " +
                                     utils::base64_encode("agent:p@ss:1") + "\r\n\r\n"});
  // The server sees the same upgrade as without a proxy.
  EXPECT_NE(server.request().find("GET /qlws HTTP/1.1\r\nHost: " + authority + "\r\n"),
            std::string::npos)
      << server.request();
  const std::string text = log.text();
  EXPECT_NE(text.find("Opening websocket through the proxy 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
}

TEST(WebSocketProxy, NoProxyNamingTheServerConnectsDirectly) {
  TestWsServer server;
  FakeProxy proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
  WebSocketConnection connection(
      identity_of(server), {}, {}, {},
      {.environment = platform::Environment{{"http_proxy", proxy.url()},
                                            {"NO_PROXY", "other.org,127.0.0.0/8"}}});
  std::thread running([&] { connection.run(); });
  const auto registration = server.next_frame();
  connection.close();
  running.join();
  EXPECT_TRUE(registration);
  EXPECT_TRUE(proxy.requests().empty());
}

// Every fault of the proxy ends the opening with one ERROR line that names the proxy (never its
// credentials); the server is never reached.
TEST(WebSocketProxy, RefusalsAndFaultsAreErrorsThatNameTheProxy) {
  struct Case {
    std::string answer;  // empty: nothing listens on the proxy's port
    std::string line;
  };
  const std::string big_header = "X-Filler: " + std::string(20000, 'x') + "\r\n";
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"corp\"\r\nContent-Length: 5\r\n\r\nlogin",
       "refused the tunnel to 127.0.0.1:{port}: 407 Proxy Authentication Required"},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "refused the tunnel to 127.0.0.1:{port}: 403 Forbidden"},
      {"HTTP/1.1 502 Bad\xffGateway\r\nContent-Length: 0\r\n\r\n",
       "refused the tunnel to 127.0.0.1:{port}: 502 Bad?Gateway"},
      {"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 101 early",
       "sent 18 bytes after its answer to CONNECT"},
      {"HTTP/1.1 200 OK\r\n" + big_header + "\r\n", "answered CONNECT with more than 16384 bytes"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "gave no valid answer to CONNECT"},
      {"HTTP/1.1 200 Conn", "gave no valid answer to CONNECT"},  // closed mid-answer
      {"", "Cannot reach the proxy 127.0.0.1:{proxy}: Connection refused"},
      {FakeProxy::kSilent, "The proxy 127.0.0.1:{proxy} did not open the tunnel within 300 ms"},
  };
  TestWsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<FakeProxy> proxy;
    int proxy_port = 0;
    if (!c.answer.empty()) {
      proxy.emplace(c.answer);
      proxy_port = std::stoi(proxy->url().substr(proxy->url().rfind(':') + 1));
    } else {
      proxy_port = test_support::free_port();  // nothing listens there any more
    }
    std::string line = c.line;
    for (const auto& [name, value] :
         {std::pair{"{port}", server.port()}, std::pair{"{proxy}", proxy_port}}) {
      if (const auto at = line.find(name); at != std::string::npos) {
        line.replace(at, std::string_view(name).size(), std::to_string(value));
      }
    }
    iam::auth::testing::LogCapture log;
    WebSocketConnection connection(
        identity_of(server), {}, {}, {},
        {.timings = {.connect_timeout = std::chrono::milliseconds(300)},
         .environment = platform::Environment{
             {"http_proxy", "http://agent:s3cret@127.0.0.1:" + std::to_string(proxy_port)}}});
    connection.run();
    const std::string text = log.text();
    EXPECT_NE(text.find("[error] "), std::string::npos) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("Websocket connection closed"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(WebSocketProxy, UnusableSettingsAreErrorsBeforeAnyConnection) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks4://agent:s3cret@127.0.0.1:1",
       "The websocket cannot go through the proxy 127.0.0.1:1: its scheme socks4 is not "
       "supported"},
      {"http://agent:s3cret@127.0.0.1:99999",
       "The proxy that https_proxy names cannot be used: its port is not a number"},
  };
  for (const auto& [setting, line] : cases) {
    SCOPED_TRACE(setting);
    iam::auth::testing::LogCapture log;
    WebSocketConnection connection(
        {.host = "nuv.example:443", .ssl = true}, {}, {}, {},
        {.environment = platform::Environment{{"https_proxy", setting}}});
    connection.run();
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("[error] ") + line), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace agent
