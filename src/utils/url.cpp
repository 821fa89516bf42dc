#include "utils/url.h"

#include <algorithm>

namespace utils::url {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_slashes(std::string_view text) {
  const auto first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

// What urlsplit removes before it looks at the text.
std::string cleaned(std::string_view url) {
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  }
  const auto first = std::find_if(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  text.erase(text.begin(), first);
  return text;
}

}  // namespace

bool is_scheme(std::string_view text) {
  return !text.empty() && is_ascii_letter(text.front()) &&
         std::all_of(text.begin(), text.end(), is_scheme_char);
}

std::size_t scheme_length(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && is_scheme(url.substr(0, colon)) ? colon : 0;
}

Parts split(std::string_view url) {
  const std::string text = cleaned(url);
  std::string_view rest = text;
  Parts parts;
  if (const std::size_t length = scheme_length(rest); length > 0) {
    std::transform(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length),
                   std::back_inserter(parts.scheme), ascii_lower);
    rest.remove_prefix(length + 1);
  }
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    parts.netloc = std::string(rest.substr(2, end == std::string_view::npos ? end : end - 2));
    rest.remove_prefix(std::min(end, rest.size()));
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  parts.path = rest;
  return parts;
}

std::string_view without_user_info(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

HostPort split_host_port(std::string_view authority) {
  HostPort out;
  if (authority.starts_with('[')) {
    out.ip_literal = true;
    const auto close = authority.find(']');
    out.host = authority.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close == std::string_view::npos) {
      out.well_formed = false;
      return out;
    }
    const auto after = authority.substr(close + 1);
    if (after.starts_with(':')) out.port = after.substr(1);
    out.well_formed = after.empty() || after.starts_with(':');
    return out;
  }
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  return out;
}

std::string normalise_base(std::string_view url) {
  std::string out(url);
  const std::size_t length = scheme_length(out);
  std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length), out.begin(),
                 ascii_lower);
  return std::string(trim_slashes(out));
}

std::string join(std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string out = normalise_base(base);
  for (const std::string_view segment : segments) {
    const std::string_view inner = trim_slashes(segment);
    if (inner.empty()) continue;
    out += '/';
    out += inner;
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || c == '_' || c == '.' || c == '-' || c == '~';
    if (unreserved || safe.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace utils::url
