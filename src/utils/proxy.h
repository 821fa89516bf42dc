// Which proxy a connection goes through, by the rules libcurl 7.88 applies to every HTTP call of
// the agent (so that the websocket, which does not go through libcurl, follows the same
// settings), and the proxy URL taken apart. Pure functions over an environment value: safe from
// any thread. No text made here holds a proxy's user or password.
//
// Rules (libcurl's):
// - variable by scheme: "http" reads http_proxy only (never HTTP_PROXY: a CGI program gets that
//   one from a request's "Proxy:" header); other schemes read <scheme>_proxy, then its upper-case
//   form; then all_proxy, then ALL_PROXY. An empty value counts as unset. On Windows variable
//   names ignore case, as there for libcurl: "http_proxy" is HTTP_PROXY too.
// - no_proxy (else NO_PROXY): "*" alone exempts every host; otherwise entries separated by commas
//   or blanks. A host name matches an entry equal to it or ending in "." + entry (a leading and
//   a trailing dot of the entry and a trailing dot of the name are ignored; case is not).
//   An IPv4 address matches an entry that is the same address, or a network "address/bits"; an
//   IPv6 address only an entry of the same text (no brackets, no networks). An
//   entry that carries a port ("host:8080") matches nothing. Loopback addresses and "localhost"
//   are not exempt unless listed.
// - proxy URL: "[scheme://][user[:password]@]host[:port][/...]"; no scheme is http; user and
//   password are percent-decoded; the port is 1080 when not given (libcurl's default).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace utils::proxy {

// A proxy setting that cannot be used. The text names the variable and the proxy's host at most,
// never its user or password.
class ProxyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProxyUrl {
  std::string scheme;  // in lower case: "http", "https", "socks5", ...
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;
  std::optional<std::string> user{};  // percent-decoded
  std::string password{};             // percent-decoded; empty when none was given

  // "host:port" ("[v6]:port"): how logs and error texts name the proxy.
  std::string address() const;
};

// The proxy URL taken apart. Throws ProxyError (naming `variable`) for a text that names no host,
// has a port that is not a number from 1 to 65535, or brackets that do not close.
ProxyUrl parse_proxy_url(std::string_view text, std::string_view variable);

// Whether `host` (a name, or an IP address without brackets) is exempt from the proxy by the
// no_proxy list `no_proxy`.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The entries of a no_proxy list that carry a port: they match nothing (as for libcurl), which is
// worth a warning to whoever wrote them.
std::vector<std::string> entries_with_port(std::string_view no_proxy);

// A proxy variable that is set: its name and value.
struct ProxyVariable {
  std::string name;
  std::string value;
};

// The variable that names the proxy for `scheme` ("http", "https"), nothing when none is set.
std::optional<ProxyVariable> proxy_variable(const platform::Environment& env,
                                            std::string_view scheme);
// no_proxy, else NO_PROXY; nothing when neither is set (or both are empty).
std::optional<ProxyVariable> no_proxy_variable(const platform::Environment& env);

// The proxy for a connection to `host` by `scheme`: nothing when no variable names one or
// no_proxy exempts the host. Throws ProxyError when the chosen variable cannot be parsed.
std::optional<ProxyUrl> proxy_for(const platform::Environment& env, std::string_view scheme,
                                  std::string_view host);

// `text` with the user information of every URL-like word in it ("scheme://user:pass@host",
// "user:pass@host", also inside quotes) replaced by "***": for error texts of a library that may
// quote a proxy setting as it was given.
std::string without_credentials(std::string_view text);

}  // namespace utils::proxy
