// The SOCKS5 step of the link: the bytes it sends, how it reads the proxy's replies (no byte of the
// tunnel taken), and how every refusal and fault is worded; the proxy setting it accepts.
#include "agent/link/socks5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wait_bound.h"

namespace agent::link_io {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::string_literals;

// A SOCKS5 proxy for one connection, on a loopback port, answering from a script. It reads each
// message of the client by the protocol's framing (greeting, then an RFC 1929 sub-negotiation or
// a CONNECT request, told apart by their first byte), keeps its bytes and answers it. After its
// last answer it holds the connection until the client leaves.
class FakeSocks5 {
 public:
  struct Answer {
    std::string bytes;
    bool close_after = false;  // shut the connection once these are sent
  };
  // No answer for a message: the connection is shut right after reading it.
  struct Script {
    std::optional<Answer> greeting{};
    std::optional<Answer> auth{};
    std::optional<Answer> request{};
    bool hold_after_greeting = false;  // read the greeting, tell, then answer nothing
  };
  struct Received {
    std::string greeting, auth, request;
  };

  explicit FakeSocks5(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSocks5() {
    if (thread_.joinable()) thread_.join();
  }
  FakeSocks5(const FakeSocks5&) = delete;
  FakeSocks5& operator=(const FakeSocks5&) = delete;

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  // Ready once the greeting of a script that holds after it has been read.
  std::shared_future<void> greeting_read() const { return greeting_read_future_; }
  // What the client sent; waits until it has left.
  const Received& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::optional<std::string> read(std::size_t size) {
    std::string bytes(size, '\0');
    boost::system::error_code ec;
    net::read(peer_, net::buffer(bytes), ec);
    if (ec) return std::nullopt;
    return bytes;
  }
  std::optional<std::string> read_counted() {  // a length byte and that many bytes
    const auto length = read(1);
    if (!length) return std::nullopt;
    const auto bytes = read(static_cast<unsigned char>((*length)[0]));
    if (!bytes) return std::nullopt;
    return *length + *bytes;
  }
  // Whether the exchange goes on after this answer.
  bool answer(const std::optional<Answer>& answer) {
    if (!answer) return false;
    boost::system::error_code ec;
    net::write(peer_, net::buffer(answer->bytes), ec);
    return !ec && !answer->close_after;
  }
  void wait_for_client_to_leave() {
    char byte;
    boost::system::error_code ec;
    while (!ec) peer_.read_some(net::buffer(&byte, 1), ec);
  }

  void serve() {
    acceptor_.accept(peer_);
    exchange();
    boost::system::error_code ignored;
    peer_.close(ignored);  // the client sees the end of the connection where the script stops
  }

  void exchange() {
    const auto head = read(2);
    if (!head) return;
    const auto methods = read(static_cast<unsigned char>((*head)[1]));
    if (!methods) return;
    received_.greeting = *head + *methods;
    if (script_.hold_after_greeting) {
      greeting_read_.set_value();
      return wait_for_client_to_leave();
    }
    if (!answer(script_.greeting)) return;
    auto first = read(1);
    if (first && (*first)[0] == 1) {
      const auto user = read_counted();
      const auto password = user ? read_counted() : std::nullopt;
      if (!password) return;
      received_.auth = *first + *user + *password;
      if (!answer(script_.auth)) return;
      first = read(1);
    }
    if (!first) return;
    const auto command = read(3);  // command, reserved, address type
    if (!command) return;
    std::optional<std::string> address;
    switch ((*command)[2]) {
      case 1:
        address = read(4);
        break;
      case 4:
        address = read(16);
        break;
      case 3:
        address = read_counted();
        break;
      default:
        return;
    }
    const auto port = address ? read(2) : std::nullopt;
    if (!port) return;
    received_.request = *first + *command + *address + *port;
    if (!answer(script_.request)) return;
    wait_for_client_to_leave();
  }

  Script script_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  tcp::socket peer_{ioc_};
  std::promise<void> greeting_read_;
  std::shared_future<void> greeting_read_future_ = greeting_read_.get_future().share();
  Received received_;
  std::thread thread_;
};

constexpr auto kServer = "server.example";
constexpr auto kServerPort = "8443";
// CONNECT server.example:8443 by name.
const std::string kRequestByName = "\x05\x01\x00\x03\x0e"s + kServer + "\x20\xfb"s;
// Success, bound to 0.0.0.0:0.
const std::string kSuccess = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kNoAuthChosen = "\x05\x00"s;
const std::string kUserPasswordChosen = "\x05\x02"s;

Socks5Proxy proxy_at(const FakeSocks5& fake, std::optional<std::string> user = std::nullopt,
                     std::string password = {}, bool remote_dns = true) {
  return {.host = "127.0.0.1",
          .port = fake.port(),
          .address = "127.0.0.1:" + fake.port(),
          .user = std::move(user),
          .password = std::move(password),
          .remote_dns = remote_dns};
}

struct Outcome {
  std::string error;
  std::string tunnel;  // the bytes read from the socket after the step, when it succeeded
  int calls = 0;
  bool called_inside = false;  // done ran before async_socks5_connect returned
  bool on_executor = true;
};

// Connects to the fake, runs the step to its end and, on success, reads `tunnel_bytes` bytes
// from the socket; then leaves the fake.
Outcome run_step(FakeSocks5& fake, const Socks5Proxy& proxy, std::string host = kServer,
                 std::string port = kServerPort, std::size_t tunnel_bytes = 0) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(fake.endpoint());
  Outcome outcome;
  bool returned = false;
  async_socks5_connect(socket, proxy, std::move(host), std::move(port), [&](std::string error) {
    ++outcome.calls;
    outcome.called_inside = !returned;
    outcome.on_executor = outcome.on_executor && ioc.get_executor().running_in_this_thread();
    outcome.error = std::move(error);
  });
  returned = true;
  ioc.run_for(nuv_test::wait_bound(std::chrono::seconds(10)));
  if (outcome.calls == 1 && outcome.error.empty() && tunnel_bytes > 0) {
    outcome.tunnel.resize(tunnel_bytes);
    net::read(socket, net::buffer(outcome.tunnel));
  }
  socket.close();
  return outcome;
}

void expect_one_proper_call(const Outcome& outcome) {
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.called_inside);
  EXPECT_TRUE(outcome.on_executor);
}

TEST(Socks5Connect, OpensTheTunnelWithoutTakingItsBytesWhateverTheBoundAddress) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"IPv4", "\x05\x00\x00\x01\x0a\x00\x00\x01\x04\x38"s},
      {"IPv6", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x04\x38"s},
      {"domain", "\x05\x00\x00\x03\x0dproxy.example\x04\x38"s},
      {"longest domain", "\x05\x00\x00\x03\xff"s + std::string(255, 'p') + "\x04\x38"s},
      {"empty domain", "\x05\x00\x00\x03\x00\x04\x38"s},
  };
  const std::string tunnel = "\x05\x00 server's first bytes"s;  // looks like more SOCKS on purpose
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{c.reply + tunnel}}});
    const Outcome outcome = run_step(fake, proxy_at(fake), kServer, kServerPort, tunnel.size());
    expect_one_proper_call(outcome);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.tunnel, tunnel);
    EXPECT_EQ(fake.received().greeting, "\x05\x01\x00"s);
    EXPECT_EQ(fake.received().auth, "");
    EXPECT_EQ(fake.received().request, kRequestByName);
  }
}

TEST(Socks5Connect, SendsTheServerByNameOnlyWhenTheProxyResolves) {
  const std::string port = "\x00\x50"s;  // 80
  const std::string ipv4 = "\x05\x01\x00\x01"s;
  const std::string ipv6 = "\x05\x01\x00\x04"s;
  const std::string loopback6 = std::string(15, '\0') + "\x01";
  const struct {
    bool remote_dns;
    std::string host;
    std::vector<std::string> accepted;  // the request bytes, any of them
  } cases[] = {
      {true, "server.example", {"\x05\x01\x00\x03\x0eserver.example"s + port}},
      {true, "10.1.2.3", {ipv4 + "\x0a\x01\x02\x03"s + port}},
      {true, "2001:db8::7", {ipv6 + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07" + port}},
      {false, "192.0.2.7", {ipv4 + "\xc0\x00\x02\x07"s + port}},
      {false, "::1", {ipv6 + loopback6 + port}},
      // Resolved here: the loopback address the system lists first for localhost.
      {false, "localhost", {ipv4 + "\x7f\x00\x00\x01"s + port, ipv6 + loopback6 + port}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{kSuccess}}});
    const Outcome outcome = run_step(fake, proxy_at(fake, {}, {}, c.remote_dns), c.host, "80");
    expect_one_proper_call(outcome);
    EXPECT_EQ(outcome.error, "");
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), fake.received().request),
              c.accepted.end())
        << testing::PrintToString(fake.received().request);
  }
}

TEST(Socks5Connect, OffersCredentialsAndSendsThemWhenChosen) {
  const struct {
    const char* name;
    std::string password;
    std::string chosen;
    std::string auth;  // what the proxy receives
  } cases[] = {
      {"chosen", "s3cret", kUserPasswordChosen,
       "\x01\x05"
       "agent\x06s3cret"s},
      {"empty password", "", kUserPasswordChosen,
       "\x01\x05"
       "agent\x00"s},
      {"not needed", "s3cret", kNoAuthChosen, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks5 fake(
        {.greeting = {{c.chosen}}, .auth = {{"\x01\x00"s}}, .request = {{kSuccess + "x"}}});
    const Outcome outcome =
        run_step(fake, proxy_at(fake, "agent", c.password), kServer, kServerPort, 1);
    expect_one_proper_call(outcome);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.tunnel, "x");
    EXPECT_EQ(fake.received().greeting, "\x05\x02\x00\x02"s);
    EXPECT_EQ(fake.received().auth, c.auth);
    EXPECT_EQ(fake.received().request, kRequestByName);
  }
}

TEST(Socks5Connect, NamesEveryRefusalCodeInWords) {
  const struct {
    char code;
    const char* words;
  } cases[] = {
      {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},          {4, "host unreachable"},
      {5, "connection refused"},           {6, "TTL expired"},
      {7, "command not supported"},        {8, "address type not supported"},
      {9, "unassigned reply code"},        {'\xff', "unassigned reply code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    std::string reply = kSuccess;
    reply[1] = c.code;
    FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{reply}}});
    const Outcome outcome = run_step(fake, proxy_at(fake));
    expect_one_proper_call(outcome);
    EXPECT_EQ(outcome.error, "The SOCKS5 proxy 127.0.0.1:" + fake.port() +
                                 " refused the tunnel to server.example:8443: " + c.words +
                                 " (reply " + std::to_string(static_cast<unsigned char>(c.code)) +
                                 ")");
  }
}

TEST(Socks5Connect, RefusedIPv6TargetIsNamedInBrackets) {
  std::string reply = kSuccess;
  reply[1] = 4;
  FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{reply}}});
  const Outcome outcome = run_step(fake, proxy_at(fake), "2001:db8::7", "443");
  EXPECT_NE(outcome.error.find("refused the tunnel to [2001:db8::7]:443: host unreachable"),
            std::string::npos)
      << outcome.error;
}

TEST(Socks5Connect, FailsClearlyOnARefusedMethodOrCredentialsAndOnMalformedOrCutReplies) {
  using Answer = FakeSocks5::Answer;
  const std::optional<std::string> none;
  const std::optional<std::string> user = "agent";
  const struct {
    const char* name;
    std::optional<std::string> user;
    FakeSocks5::Script script;
    std::string says;  // follows "The SOCKS5 proxy 127.0.0.1:PORT "
  } cases[] = {
      {"no method, none offered",
       none,
       {.greeting = {{"\x05\xff"s}}},
       "accepts none of the authentication methods offered (none): it may want a user name and "
       "password in the proxy URL"},
      {"no method, credentials offered",
       user,
       {.greeting = {{"\x05\xff"s}}},
       "accepts none of the authentication methods offered (none, user name and password)"},
      {"user and password not offered",
       none,
       {.greeting = {{kUserPasswordChosen}}},
       "chose the authentication method 0x02, which was not offered"},
      {"GSS-API",
       user,
       {.greeting = {{"\x05\x01"s}}},
       "chose the authentication method 0x01, "
       "which was not offered"},
      {"an HTTP proxy",
       none,
       {.greeting = {{"HTTP/1.1 400 Bad Request\r\n\r\n"}}},
       "did not answer as a SOCKS5 proxy (its reply starts with 0x48)"},
      {"a SOCKS4 reply",
       none,
       {.greeting = {{"\x00\x5a"s}}},
       "did not answer as a SOCKS5 proxy (its reply starts with 0x00)"},
      {"wrong credentials",
       user,
       {.greeting = {{kUserPasswordChosen}}, .auth = {{"\x01\x01"s}}},
       "refused the user name and password: authentication failed (status 1)"},
      {"no method chosen", none, {}, "closed the connection during the greeting"},
      {"method reply cut",
       none,
       {.greeting = {{Answer{"\x05"s, true}}}},
       "closed the connection during the greeting"},
      {"no answer to the credentials",
       user,
       {.greeting = {{kUserPasswordChosen}}},
       "closed the connection during the authentication"},
      {"no reply to CONNECT",
       none,
       {.greeting = {{kNoAuthChosen}}},
       "closed the connection during the connect request"},
      {"reply cut in the IPv4 address",
       none,
       {.greeting = {{kNoAuthChosen}}, .request = {{Answer{"\x05\x00\x00\x01\x7f\x00"s, true}}}},
       "closed the connection during the connect request"},
      {"reply cut in the bound name",
       none,
       {.greeting = {{kNoAuthChosen}}, .request = {{Answer{"\x05\x00\x00\x03\x10proxy"s, true}}}},
       "closed the connection during the connect request"},
      {"unknown address type",
       none,
       {.greeting = {{kNoAuthChosen}}, .request = {{"\x05\x00\x00\x07\x00\x00\x00\x00\x00\x00"s}}},
       "sent a malformed reply to CONNECT (address type 7)"},
      {"reply of another version",
       none,
       {.greeting = {{kNoAuthChosen}}, .request = {{"\x04\x00\x00\x01\x00\x00\x00\x00\x00\x00"s}}},
       "sent a malformed reply to CONNECT (version byte 0x04)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks5 fake(c.script);
    const Outcome outcome = run_step(fake, proxy_at(fake, c.user, "pr0xy-s3cret"));
    expect_one_proper_call(outcome);
    EXPECT_EQ(outcome.error, "The SOCKS5 proxy 127.0.0.1:" + fake.port() + " " + c.says);
  }
}

TEST(Socks5Connect, RefusesWhatItCannotSendBeforeSendingAnything) {
  const std::string long_name(256, 'n');
  const struct {
    const char* name;
    std::string host;
    std::string port;
    bool remote_dns;
    std::optional<std::string> user;
    std::string says;
  } cases[] = {
      {"port 0", kServer, "0", true, {}, "cannot be asked for the server's port \"0\""},
      {"port too big", kServer, "65536", true, {}, "cannot be asked for the server's port"},
      {"port not a number", kServer, "http", true, {}, "cannot be asked for the server's port"},
      {"empty host", "", "80", true, {}, "cannot be asked for a tunnel to an empty host name"},
      {"long host name", long_name, "80", true, {}, "cannot be sent a host name of more than 255"},
      {"long user name", kServer, "80", true, std::string(256, 'u'),
       "cannot be given a user name or password of more than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{kSuccess}}});
    const Outcome outcome =
        run_step(fake, proxy_at(fake, c.user, {}, c.remote_dns), c.host, c.port);
    expect_one_proper_call(outcome);
    EXPECT_TRUE(
        outcome.error.starts_with("The SOCKS5 proxy 127.0.0.1:" + fake.port() + " " + c.says))
        << outcome.error;
    EXPECT_EQ(fake.received().greeting, "");
  }
}

TEST(Socks5Connect, ANameThatDoesNotResolveHereIsNamedAndNothingIsSent) {
  FakeSocks5 fake({.greeting = {{kNoAuthChosen}}, .request = {{kSuccess}}});
  const Outcome outcome =
      run_step(fake, proxy_at(fake, {}, {}, /*remote_dns=*/false), "no-such-host.invalid", "80");
  expect_one_proper_call(outcome);
  EXPECT_TRUE(
      outcome.error.starts_with("Cannot resolve no-such-host.invalid for the SOCKS5 proxy "
                                "127.0.0.1:" +
                                fake.port() + " (socks5h:// would leave it to the proxy): "))
      << outcome.error;
  EXPECT_EQ(fake.received().greeting, "");
}

// The caller's deadline ends the step by closing the socket; the step reports it at once.
TEST(Socks5Connect, ClosingTheSocketEndsTheStep) {
  FakeSocks5 fake({.hold_after_greeting = true});
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(fake.endpoint());
  std::vector<std::string> errors;
  async_socks5_connect(socket, proxy_at(fake), kServer, kServerPort,
                       [&](std::string error) { errors.push_back(std::move(error)); });
  std::thread closer([&] {
    fake.greeting_read().wait();
    net::post(ioc, [&] { socket.close(); });
  });
  ioc.run_for(nuv_test::wait_bound(std::chrono::seconds(10)));
  closer.join();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The exchange with the SOCKS5 proxy 127.0.0.1:" + fake.port() +
                           " was cancelled during the greeting");
}

TEST(Socks5ProxySetting, TakesSocks5UrlsAndRefusesOtherSchemesClearly) {
  const struct {
    const char* url;
    bool remote_dns;
    std::optional<std::string> user;
    std::string password;
  } accepted[] = {
      {"socks5h://agent:pr%40xy@proxy.example:1081", true, "agent", "pr@xy"},
      {"SOCKS5://proxy.example", false, {}, ""},
      {"socks5://@proxy.example", false, {}, ""},  // an empty user name is none
      {"socks5h://agent@proxy.example", true, "agent", ""},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    const Socks5Proxy proxy = socks5_proxy(utils::proxy::parse_proxy_url(c.url, "all_proxy"));
    EXPECT_EQ(proxy.host, "proxy.example");
    EXPECT_EQ(proxy.port, std::string(c.url).ends_with(":1081") ? "1081" : "1080");
    EXPECT_EQ(proxy.address, "proxy.example:" + proxy.port);
    EXPECT_EQ(proxy.remote_dns, c.remote_dns);
    EXPECT_EQ(proxy.user, c.user);
    EXPECT_EQ(proxy.password, c.password);
  }
  const struct {
    const char* url;
    const char* says;
  } refused[] = {
      {"socks4://[::1]:1080",
       "The websocket cannot go through the proxy [::1]:1080: its scheme socks4 is not supported "
       "(only http://, socks5:// and socks5h:// proxies are)"},
      {"socks4a://u:pw@h:9", "its scheme socks4a is not supported"},
      {"https://h", "its scheme https is not supported"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    try {
      socks5_proxy(utils::proxy::parse_proxy_url(c.url, "all_proxy"));
      ADD_FAILURE() << "accepted";
    } catch (const utils::proxy::ProxyError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("pw"), std::string::npos) << error.what();
    }
  }
  const std::string long_user(256, 'u');
  for (const std::string& url : {"socks5h://" + long_user + ":pw@h:9",
                                 "socks5h://agent:" + std::string(256, 'p') + "@h:9"}) {
    try {
      socks5_proxy(utils::proxy::parse_proxy_url(url, "all_proxy"));
      ADD_FAILURE() << "accepted";
    } catch (const utils::proxy::ProxyError& error) {
      EXPECT_STREQ(error.what(),
                   "The SOCKS5 proxy h:9 cannot be given a user name or password of more than 255 "
                   "bytes");
    }
  }
}

}  // namespace
}  // namespace agent::link_io
