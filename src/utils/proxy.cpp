#include "utils/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "utils/url.h"

namespace utils::proxy {
namespace {

using Ipv4 = std::array<std::uint8_t, 4>;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad of four decimal parts of 0 to 255, no leading zeros (as inet_pton reads it).
std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

// Whether the first `bits` bits agree; all of them when `bits` is 0.
bool same_network(const Ipv4& a, const Ipv4& b, unsigned bits) {
  if (bits == 0) bits = 32;
  if (bits > 32) return false;
  const std::size_t bytes = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(bytes), b.begin())) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

// The leading decimal digits of `text` as a number (0 when there are none), as atoi reads them,
// held at 1000 (already more bits than an address has) instead of overflowing.
unsigned leading_number(std::string_view text) {
  unsigned value = 0;
  for (std::size_t i = 0; i < text.size() && is_digit(text[i]); ++i) {
    value = std::min(1000u, value * 10 + static_cast<unsigned>(text[i] - '0'));
  }
  return value;
}

// An entry "address" or "address/bits" against an IPv4 address. Bits that are no number count
// as 0 (the whole address), as libcurl reads them.
bool address_matches(std::string_view entry, const Ipv4& address) {
  unsigned bits = 0;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    bits = leading_number(entry.substr(slash + 1));
    entry = entry.substr(0, slash);
  }
  const auto network = parse_ipv4(entry);
  return network && same_network(address, *network, bits);
}

bool name_matches(std::string_view entry, std::string_view name) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() == name.size()) return same_text(entry, name);
  return entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
         same_text(entry, name.substr(name.size() - entry.size()));
}

// The entries of a no_proxy list in order: separated by commas and blanks, any number of them.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (is_blank(list[i]) || list[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < list.size() && !is_blank(list[i]) && list[i] != ',') ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The variable `name` as libcurl's getenv finds it. Windows' variable names ignore case (there
// libcurl asking for "http_proxy" gets HTTP_PROXY, through GetEnvironmentVariable), so there an
// entry of another case counts, under the name it is set by; one of the exact name comes first.
std::optional<ProxyVariable> find_variable(const platform::Environment& env,
                                           const std::string& name) {
  if (const auto* entry = platform::find_variable(env, name)) {
    return ProxyVariable{entry->first, entry->second};
  }
  return std::nullopt;
}

std::optional<ProxyVariable> first_set(const platform::Environment& env,
                                       std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    auto variable = find_variable(env, name);
    if (variable && !variable->value.empty()) return variable;
  }
  return std::nullopt;
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) {
    return false;
  }
  const int value = std::atoi(std::string(text).c_str());
  return value >= 1 && value <= 65535;
}

}  // namespace

std::string ProxyUrl::address() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

ProxyUrl parse_proxy_url(std::string_view text, std::string_view variable) {
  const auto fail = [&](std::string_view why) {
    return ProxyError("The proxy that " + std::string(variable) +
                      " names cannot be used: " + std::string(why));
  };
  ProxyUrl proxy;
  proxy.scheme = "http";
  if (const auto end = text.find("://"); end != std::string_view::npos) {
    if (!url::is_scheme(text.substr(0, end))) throw fail("its scheme is not valid");
    proxy.scheme.clear();
    for (char c : text.substr(0, end)) proxy.scheme += lower(c);
    text.remove_prefix(end + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const auto colon = user_info.find(':');
    proxy.user = percent_decode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = percent_decode(user_info.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  const url::HostPort parts = url::split_host_port(authority);
  if (!parts.well_formed) throw fail("the brackets of its address do not close");
  if (parts.host.empty()) throw fail("it names no host");
  proxy.host = std::string(parts.host);
  const std::string_view port = parts.port.value_or("");
  if (port.empty()) {
    proxy.port = proxy.scheme == "https" ? "443" : "1080";
  } else if (!is_port(port)) {
    throw fail("its port is not a number from 1 to 65535");
  } else {
    proxy.port = std::string(port);
  }
  return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  // libcurl reads IPv4 addresses as addresses; IPv6 ones it compares as text, like names.
  const auto v4 = parse_ipv4(host);
  std::string_view name = host;
  if (!v4 && name.ends_with('.')) name.remove_suffix(1);
  for (const std::string_view entry : entries(no_proxy)) {
    const bool match = v4 ? address_matches(entry, *v4) : name_matches(entry, name);
    if (match) return true;
  }
  return false;
}

std::vector<std::string> entries_with_port(std::string_view no_proxy) {
  std::vector<std::string> out;
  for (const std::string_view entry : entries(no_proxy)) {
    const url::HostPort parts = url::split_host_port(entry);
    if (parts.port && (parts.ip_literal || entry.find(':') == entry.rfind(':'))) {
      out.emplace_back(entry);
    }
  }
  return out;
}

std::optional<ProxyVariable> proxy_variable(const platform::Environment& env,
                                            std::string_view scheme) {
  std::string lower_name;
  for (char c : scheme) lower_name += lower(c);
  lower_name += "_proxy";
  std::string upper_name;
  for (char c : lower_name)
    upper_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (lower_name == "http_proxy") return first_set(env, {lower_name, "all_proxy", "ALL_PROXY"});
  return first_set(env, {lower_name, upper_name, "all_proxy", "ALL_PROXY"});
}

std::optional<ProxyVariable> no_proxy_variable(const platform::Environment& env) {
  return first_set(env, {"no_proxy", "NO_PROXY"});
}

std::optional<ProxyUrl> proxy_for(const platform::Environment& env, std::string_view scheme,
                                  std::string_view host) {
  const auto variable = proxy_variable(env, scheme);
  if (!variable) return std::nullopt;
  if (const auto no_proxy = no_proxy_variable(env);
      no_proxy && bypasses_proxy(no_proxy->value, host)) {
    return std::nullopt;
  }
  return parse_proxy_url(variable->value, variable->name);
}

std::string without_credentials(std::string_view text) {
  std::string out;
  std::size_t done = 0;  // text before this is in `out`
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at < done) continue;
    // The word the "@" belongs to: inside quotes that are open, from the opening quote (blanks
    // included, as a quoted setting may hold them); else from the last blank or bracket. Its user
    // information starts after "://" when it has one.
    std::size_t start = at;
    const std::size_t quote = text.find_last_of("'\"", at);
    if (quote != std::string_view::npos && quote >= done &&
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(quote), text[quote]) %
                2 ==
            0) {
      start = quote + 1;
    } else {
      while (start > done && !is_blank(text[start - 1]) && text[start - 1] != '<' &&
             text[start - 1] != '(') {
        --start;
      }
    }
    const std::string_view word = text.substr(start, at - start);
    if (const auto scheme_end = word.find("://"); scheme_end != std::string_view::npos) {
      start += scheme_end + 3;
    }
    if (start == at) continue;  // nothing in front of the "@"
    if (start == done && done > 0 && text[done] == '@') {
      done = at;  // an "@" inside user information already masked: mask on to this one
      continue;
    }
    out.append(text.substr(done, start - done));
    out += "***";
    done = at;  // the "@" itself is kept
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace utils::proxy
