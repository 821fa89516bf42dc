// URLs as text: splitting into parts (the way Python's urlsplit does), the host and port of an
// authority, and a base URL joined with path segments. Only the mechanism: callers decide what is
// acceptable. Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils::url {

// Whether `text` is a URL scheme: an ASCII letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text);

// Length of the scheme that `url` starts with (the text before its first ":"), 0 when the text
// before the first ":" is no scheme or there is no ":".
std::size_t scheme_length(std::string_view url);

struct Parts {
  std::string scheme;                 // in lower case; "" when there is none
  std::optional<std::string> netloc;  // after "//" up to "/", "?" or "#"; none without "//"
  std::string path;
  std::string query;     // after "?", without it
  std::string fragment;  // after "#", without it
};

// Splits a URL as Python's urlsplit does: tabs and line breaks are removed anywhere, control
// characters and blanks at the start dropped; a scheme is recognised before the first ":" only.
// Nothing is refused: a text that is no URL yields a path.
Parts split(std::string_view url);

// The authority without the user information ("user:password@") in front of the host.
std::string_view without_user_info(std::string_view authority);

struct HostPort {
  std::string_view host;                 // without the brackets of an IP literal
  std::optional<std::string_view> port;  // after the ":" that ends the host, possibly empty
  bool ip_literal = false;               // the host was written in "[...]"
  // The brackets of an IP literal close and only ":port" follows; always true otherwise.
  bool well_formed = true;
};

// "host", "host:port", "[v6]" or "[v6]:port". A text with more than one ":" outside brackets is a
// bare IPv6 address: all host, no port.
HostPort split_host_port(std::string_view authority);

// `url` with its scheme in lower case and no "/" at either end, the form of a base URL that
// paths are appended to.
std::string normalise_base(std::string_view url);

// Every byte of `text` percent-encoded ("%" and two upper-case hexadecimal digits) except the
// unreserved ones (A-Z, a-z, 0-9, "_", ".", "-", "~") and those listed in `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "");

// The base URL (normalised) followed by each segment, one "/" between them whatever slashes the
// segments bring at their ends; empty segments add nothing.
std::string join(std::string_view base, std::initializer_list<std::string_view> segments);

}  // namespace utils::url
