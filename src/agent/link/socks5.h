// The SOCKS5 step of a connection through a SOCKS proxy (RFC 1928 CONNECT, with the user name and
// password sub-negotiation of RFC 1929): run over a TCP socket already connected to the proxy, it
// leaves that socket carrying a tunnel to the server. Everything runs on the socket's executor
// (the link's one I/O thread); `socks5_proxy` is a pure function, safe from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/proxy.h"

namespace agent::link_io {

// RFC 1928 and 1929 carry a host name, a user name and a password in one length byte each.
inline constexpr std::size_t kMaxSocks5FieldBytes = 255;

// A SOCKS5 proxy as the connection uses it.
struct Socks5Proxy {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string address;  // "host:port" ("[v6]:port"), how log lines and errors name the proxy
  // Offered with RFC 1929 when set (1 to kMaxSocks5FieldBytes bytes); the password may be empty.
  std::optional<std::string> user{};
  std::string password{};  // a secret: never logged, never part of an error text
  // socks5h: the proxy resolves the server's name; socks5: the agent does, and sends the address.
  bool remote_dns = true;
};

// Whether `scheme` (lower case, as utils::proxy gives it) names a SOCKS5 proxy: "socks5" (names
// resolved by the agent, as libcurl does for that scheme) or "socks5h" (resolved by the proxy).
bool is_socks5_scheme(std::string_view scheme);

// The proxy of a socks5:// or socks5h:// URL. An empty user name counts as none. Throws
// utils::proxy::ProxyError, naming the proxy's address but no credential, for any other scheme
// (socks4, socks4a, https, ...: the websocket supports only http://, socks5:// and socks5h://)
// and for a user name or password longer than kMaxSocks5FieldBytes.
Socks5Proxy socks5_proxy(const utils::proxy::ProxyUrl& url);

// Called once with an empty text when the tunnel is open, else with why it is not (naming the
// proxy and the cause).
using Socks5Done = std::function<void(std::string error)>;

// Asks the proxy that `socket` is connected to for a tunnel to `host`:`port` (host without
// brackets; port a decimal number): greeting (no authentication, plus user name and password
// when the proxy has a user), RFC 1929 sub-negotiation when the proxy chooses it, CONNECT (the
// host name when `remote_dns`, else the first address it resolves to here; an IP literal is
// always sent as an address), and the proxy's reply with its bound address.
//
// `done` runs once, on the socket's executor, never inside this call. On success the socket
// carries the tunnel and not one byte behind the proxy's reply has been read. Each read is of the
// exact length the protocol gives (at most 262 bytes), so a hostile proxy can only make it wait:
// the caller bounds the time. To end the step early, close (or cancel) the socket: `done` then
// runs with an error. A local name resolution in progress is abandoned at once; the system
// resolver's own work finishes in the background and is ignored. After `done` the step touches
// the socket no more; the socket must live until then.
void async_socks5_connect(boost::asio::ip::tcp::socket& socket, const Socks5Proxy& proxy,
                          std::string host, std::string port, Socks5Done done);

}  // namespace agent::link_io
