#include "utils/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace utils::url {
namespace {

TEST(UrlSplit, Parts) {
  const struct {
    std::string url;
    std::string scheme;
    std::optional<std::string> netloc;
    std::string path, query, fragment;
  } cases[] = {
      {"https://h:1/p/q?x=1#f", "https", "h:1", "/p/q", "x=1", "f"},
      {"HTTPS://User@Nuv", "https", "User@Nuv", "", "", ""},  // only the scheme is lowered
      {"http://h?q", "http", "h", "", "q", ""},
      {"http://h#a?b", "http", "h", "", "", "a?b"},  // "?" after "#" is fragment
      {"ftp:rest", "ftp", std::nullopt, "rest", "", ""},
      {"//h/p", "", "h", "/p", "", ""},
      {"http:///p", "http", "", "/p", "", ""},
      {"host.example:443", "host.example", std::nullopt, "443", "", ""},  // a scheme, not a port
      {"1http://h", "", std::nullopt, "1http://h", "", ""},  // a scheme begins with a letter
      {"a_b://h", "", std::nullopt, "a_b://h", "", ""},
      {":x", "", std::nullopt, ":x", "", ""},
      {" \x01https://h\t/\np", "https", "h", "/p", "", ""},  // blanks in front, tabs and breaks
      {"", "", std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    const Parts p = split(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.netloc, c.netloc) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.query, c.query) << c.url;
    EXPECT_EQ(p.fragment, c.fragment) << c.url;
  }
}

TEST(UrlSplit, HostAndPort) {
  const struct {
    std::string authority;
    std::string host;
    std::optional<std::string> port;
    bool ip_literal;
    bool well_formed;
  } cases[] = {
      {"h", "h", std::nullopt, false, true},
      {"h:8080", "h", "8080", false, true},
      {"h:", "h", "", false, true},
      {"::1", "::1", std::nullopt, false, true},  // a bare IPv6 address has no port
      {"[::1]", "::1", std::nullopt, true, true},
      {"[::1]:443", "::1", "443", true, true},
      {"[::1]x", "::1", std::nullopt, true, false},
      {"[::1", "::1", std::nullopt, true, false},
      {"[]", "", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    const HostPort hp = split_host_port(c.authority);
    EXPECT_EQ(hp.host, c.host) << c.authority;
    EXPECT_EQ(hp.port, c.port) << c.authority;
    EXPECT_EQ(hp.ip_literal, c.ip_literal) << c.authority;
    EXPECT_EQ(hp.well_formed, c.well_formed) << c.authority;
  }
  EXPECT_EQ(without_user_info("u:p@w@h:1"), "h:1");
  EXPECT_EQ(without_user_info("h:1"), "h:1");
}

TEST(UrlJoin, NormalisedBaseAndSegments) {
  const struct {
    std::string base;
    std::string normalised;
  } bases[] = {
      {"HTTP://Host/auth/", "http://Host/auth"},
      {"/path//", "path"},
      {"1x:Y/", "1x:Y"},  // no scheme: nothing lowered
      {"///", ""},
  };
  for (const auto& c : bases) EXPECT_EQ(normalise_base(c.base), c.normalised) << c.base;

  EXPECT_EQ(join("https://am.example/api/", {"/v1/", "assets", "", "7/"}),
            "https://am.example/api/v1/assets/7");
  EXPECT_EQ(join("https://am.example", {}), "https://am.example");
}

}  // namespace
}  // namespace utils::url
