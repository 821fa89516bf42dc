#include "agent/link/socks5.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include "utils/log.h"

namespace agent::link_io {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Protocol constants of RFC 1928 and RFC 1929.
constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kAuthVersion = 1;  // of the RFC 1929 sub-negotiation
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressDomain = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
// The longest reply read at once: version, code, reserved, type, a domain's length byte, the
// domain and the port.
constexpr std::size_t kMaxReplyBytes = 4 + 1 + kMaxSocks5FieldBytes + 2;

std::string reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unassigned reply code";
  }
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// One CONNECT exchange. Owned by the completion handlers it has outstanding; every member runs on
// the socket's executor. Invariant: at most one operation on the socket is outstanding, but while
// a local name resolution runs, when a wait on the socket watches for its closing.
class Socks5Handshake : public std::enable_shared_from_this<Socks5Handshake> {
 public:
  Socks5Handshake(tcp::socket& socket, const Socks5Proxy& proxy, std::string host, std::string port,
                  Socks5Done done)
      : socket_(socket),
        proxy_(proxy),
        host_(std::move(host)),
        port_text_(std::move(port)),
        done_(std::move(done)) {}
  Socks5Handshake(const Socks5Handshake&) = delete;
  Socks5Handshake& operator=(const Socks5Handshake&) = delete;
  ~Socks5Handshake() {
    wipe(proxy_.password);
    wipe(out_);
  }

  void start() {
    const auto port = parse_port(port_text_);
    if (!port)
      return fail_soon(fmt::format("cannot be asked for the server's port \"{}\"",
                                   utils::log::cut(port_text_, 16)));
    port_ = *port;
    if (host_.empty()) return fail_soon("cannot be asked for a tunnel to an empty host name");
    if (proxy_.user && (proxy_.user->size() > kMaxSocks5FieldBytes ||
                        proxy_.password.size() > kMaxSocks5FieldBytes)) {
      return fail_soon(fmt::format("cannot be given a user name or password of more than {} bytes",
                                   kMaxSocks5FieldBytes));
    }
    error_code ec;
    address_ = net::ip::make_address(host_, ec);
    if (!ec) return send_greeting();
    address_.reset();
    if (proxy_.remote_dns) {
      if (host_.size() > kMaxSocks5FieldBytes) {
        return fail_soon(
            fmt::format("cannot be sent a host name of more than {} bytes", kMaxSocks5FieldBytes));
      }
      return send_greeting();
    }
    resolve_locally();
  }

 private:
  // socks5://: the server's name is resolved here before anything is sent. The resolver cannot
  // see the socket close, so a wait on the socket does: it ends the step at once.
  void resolve_locally() {
    resolving_ = true;
    resolver_.emplace(socket_.get_executor());
    resolver_->async_resolve(host_, port_text_, tcp::resolver::numeric_service,
                             [self = shared_from_this()](const error_code& ec,
                                                         const tcp::resolver::results_type& found) {
                               self->on_resolved(ec, found);
                             });
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->on_watched(ec); });
  }

  void on_resolved(const error_code& ec, const tcp::resolver::results_type& found) {
    if (finished_) return;
    resolving_ = false;
    error_code ignored;
    socket_.cancel(ignored);  // ends the watch, whose completion then does nothing
    if (ec || found.empty()) {
      return finish(fmt::format(
          "Cannot resolve {} for the SOCKS5 proxy {} (socks5h:// would leave it to the proxy): {}",
          utils::log::cut(host_, kMaxSocks5FieldBytes), proxy_.address,
          ec ? ec.message() : "no address"));
    }
    address_ = found.begin()->endpoint().address();
    send_greeting();
  }

  // The proxy speaks only after our greeting: a readable socket before it means it has closed.
  void on_watched(const error_code& ec) {
    if (finished_ || !resolving_) return;
    if (ec) return fail_io("name resolution", ec);
    error_code ignored;
    fail(socket_.available(ignored) == 0 ? "closed the connection before the greeting"
                                         : "sent data before the greeting");
  }

  void send_greeting() {
    out_ = {static_cast<char>(kSocksVersion), 1, static_cast<char>(kMethodNone)};
    if (proxy_.user) {
      out_[1] = 2;
      out_ += static_cast<char>(kMethodUserPassword);
    }
    send("greeting",
         [](Socks5Handshake& self) { self.read_exact(2, &Socks5Handshake::on_method); });
  }

  void on_method() {
    if (in_[0] != kSocksVersion) {
      return fail(
          fmt::format("did not answer as a SOCKS5 proxy (its reply starts with 0x{:02x})", in_[0]));
    }
    const std::uint8_t method = in_[1];
    if (method == kMethodNone) return send_request();
    if (method == kMethodUserPassword && proxy_.user) return send_credentials();
    if (method == kNoAcceptableMethod) {
      return fail(proxy_.user ? "accepts none of the authentication methods offered (none, user "
                                "name and password)"
                              : "accepts none of the authentication methods offered (none): it "
                                "may want a user name and password in the proxy URL");
    }
    fail(fmt::format("chose the authentication method 0x{:02x}, which was not offered", method));
  }

  // RFC 1929: version, the user name and the password, each after its length byte.
  void send_credentials() {
    const std::string& user = *proxy_.user;
    out_.clear();
    out_ += static_cast<char>(kAuthVersion);
    out_ += static_cast<char>(user.size());
    out_ += user;
    out_ += static_cast<char>(proxy_.password.size());
    out_ += proxy_.password;
    wipe(proxy_.password);  // no longer needed
    send("authentication",
         [](Socks5Handshake& self) { self.read_exact(2, &Socks5Handshake::on_authenticated); });
  }

  // The reply's first byte is the sub-negotiation's version; some proxies send 5 there, so only
  // the status is checked.
  void on_authenticated() {
    if (in_[1] != 0) {
      return fail(fmt::format(
          "refused the user name and password: authentication failed (status {})", in_[1]));
    }
    send_request();
  }

  void send_request() {
    out_ = {static_cast<char>(kSocksVersion), static_cast<char>(kCommandConnect), 0};
    if (!address_) {
      out_ += static_cast<char>(kAddressDomain);
      out_ += static_cast<char>(host_.size());
      out_ += host_;
    } else if (address_->is_v4()) {
      out_ += static_cast<char>(kAddressIpv4);
      for (const auto byte : address_->to_v4().to_bytes()) out_ += static_cast<char>(byte);
    } else {
      out_ += static_cast<char>(kAddressIpv6);
      for (const auto byte : address_->to_v6().to_bytes()) out_ += static_cast<char>(byte);
    }
    out_ += static_cast<char>(port_ >> 8);
    out_ += static_cast<char>(port_ & 0xff);
    send("connect request",
         [](Socks5Handshake& self) { self.read_exact(2, &Socks5Handshake::on_reply); });
  }

  void on_reply() {
    if (in_[0] != kSocksVersion) {
      return fail(fmt::format("sent a malformed reply to CONNECT (version byte 0x{:02x})", in_[0]));
    }
    if (in_[1] != 0) {
      return fail(fmt::format("refused the tunnel to {}:{}: {} (reply {})",
                              bracketed(utils::log::cut(host_, kMaxSocks5FieldBytes)), port_,
                              reply_text(in_[1]), in_[1]));
    }
    read_exact(2, &Socks5Handshake::on_reply_address_type);
  }

  // The bound address (reserved byte, type, address, port) is read to its end and not used.
  void on_reply_address_type() {
    switch (in_[1]) {
      case kAddressIpv4:
        return read_exact(4 + 2, &Socks5Handshake::on_reply_end);
      case kAddressIpv6:
        return read_exact(16 + 2, &Socks5Handshake::on_reply_end);
      case kAddressDomain:
        return read_exact(1, &Socks5Handshake::on_bound_name_length);
      default:
        fail(fmt::format("sent a malformed reply to CONNECT (address type {})", in_[1]));
    }
  }

  void on_bound_name_length() {
    read_exact(std::size_t{in_[0]} + 2, &Socks5Handshake::on_reply_end);
  }

  void on_reply_end() { finish({}); }

  // Writes out_ whole, then runs `next`; `step` names the exchange in errors.
  void send(const char* step, void (*next)(Socks5Handshake&)) {
    step_ = step;
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                       wipe(self->out_);  // it may hold the password
                       if (self->finished_) return;
                       if (ec) return self->fail_io(self->step_, ec);
                       next(*self);
                     });
  }

  // Reads exactly `size` bytes into in_ (never more: the tunnel's bytes follow the reply).
  void read_exact(std::size_t size, void (Socks5Handshake::*next)()) {
    net::async_read(socket_, net::buffer(in_.data(), size),
                    [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                      if (self->finished_) return;
                      if (ec) return self->fail_io(self->step_, ec);
                      ((*self).*next)();
                    });
  }

  // A closed socket is a cancel whatever code its pending operation ended with: Linux and
  // Windows give operation_aborted, but Wine ends them with its own codes (676).
  void fail_io(const char* step, const error_code& ec) {
    if (ec == net::error::operation_aborted || !socket_.is_open()) {
      return finish(fmt::format("The exchange with the SOCKS5 proxy {} was cancelled during the {}",
                                proxy_.address, step));
    }
    if (ec == net::error::eof)
      return fail(fmt::format("closed the connection during the {}", step));
    finish(fmt::format("The connection to the SOCKS5 proxy {} failed during the {}: {}",
                       proxy_.address, step, ec.message()));
  }

  void fail(const std::string& what) { finish("The SOCKS5 proxy " + proxy_.address + " " + what); }

  // An error found before any I/O: reported from the executor, never inside the caller's call.
  void fail_soon(const std::string& what) {
    finished_ = true;
    net::post(socket_.get_executor(),
              [done = std::move(done_), text = "The SOCKS5 proxy " + proxy_.address + " " + what] {
                done(text);
              });
  }

  void finish(std::string error) {
    if (finished_) return;
    finished_ = true;
    resolver_.reset();  // a resolution still running is abandoned
    Socks5Done done = std::move(done_);
    done(std::move(error));
  }

  tcp::socket& socket_;  // touched only until finished_
  Socks5Proxy proxy_;
  std::string host_;
  std::string port_text_;
  std::uint16_t port_ = 0;
  std::optional<net::ip::address> address_{};  // set: sent as an address, not a name
  Socks5Done done_;
  std::optional<tcp::resolver> resolver_{};
  bool resolving_ = false;
  bool finished_ = false;
  const char* step_ = "greeting";
  std::string out_;
  std::array<std::uint8_t, kMaxReplyBytes> in_{};
};

}  // namespace

bool is_socks5_scheme(std::string_view scheme) { return scheme == "socks5" || scheme == "socks5h"; }

Socks5Proxy socks5_proxy(const utils::proxy::ProxyUrl& url) {
  if (!is_socks5_scheme(url.scheme)) {
    throw utils::proxy::ProxyError(fmt::format(
        "The websocket cannot go through the proxy {}: its scheme {} is not supported (only "
        "http://, socks5:// and socks5h:// proxies are)",
        url.address(), utils::log::cut(url.scheme, 32)));
  }
  Socks5Proxy proxy{.host = url.host,
                    .port = url.port,
                    .address = url.address(),
                    .remote_dns = url.scheme == "socks5h"};
  if (url.user && !url.user->empty()) {
    if (url.user->size() > kMaxSocks5FieldBytes || url.password.size() > kMaxSocks5FieldBytes) {
      throw utils::proxy::ProxyError(fmt::format(
          "The SOCKS5 proxy {} cannot be given a user name or password of more than {} bytes",
          url.address(), kMaxSocks5FieldBytes));
    }
    proxy.user = url.user;
    proxy.password = url.password;
  }
  return proxy;
}

void async_socks5_connect(tcp::socket& socket, const Socks5Proxy& proxy, std::string host,
                          std::string port, Socks5Done done) {
  std::make_shared<Socks5Handshake>(socket, proxy, std::move(host), std::move(port),
                                    std::move(done))
      ->start();
}

}  // namespace agent::link_io
