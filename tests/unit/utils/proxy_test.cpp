#include "utils/proxy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "child_run.h"
#include "utils/http.h"

namespace utils::proxy {
namespace {

// A loopback port that refuses connections: bound, never listening, held until destroyed.
class RefusedPort {
 public:
  RefusedPort() : socket_(io_) {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    socket_.open(loopback.protocol());
    socket_.bind(loopback);
    port_ = socket_.local_endpoint().port();
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;  // bound, never listening: connects are refused
  int port_ = 0;
};

// The port libcurl tried first for one GET of `url`: every address it may reach is a refused
// loopback port, so the error text names the port of the proxy or of the server.
std::string port_tried(const std::string& url, const std::string& resolve_entry,
                       const std::map<CURLoption, std::string>& options) {
  CURL* curl = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  for (const auto& [option, value] : options) curl_easy_setopt(curl, option, value.c_str());
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  return error;
}

bool names_port(const std::string& error, int port) {
  return error.find(" port " + std::to_string(port) + " ") != std::string::npos;
}

// Whether libcurl itself connects directly to `host` with the proxy set and `no_proxy` as its
// no-proxy list (CURLOPT_NOPROXY reads like the variable).
bool libcurl_bypasses(const std::string& no_proxy, const std::string& host) {
  const RefusedPort proxy;
  const RefusedPort server;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string url_host = v6 ? "[" + host + "]" : host;
  const std::string error =
      port_tried("http://" + url_host + ":" + std::to_string(server.port()) + "/",
                 (v6 ? "unused.test" : host) + ":" + std::to_string(server.port()) + ":127.0.0.1",
                 {{CURLOPT_PROXY, "http://127.0.0.1:" + std::to_string(proxy.port())},
                  {CURLOPT_NOPROXY, no_proxy}});
  if (names_port(error, proxy.port())) return false;
  if (names_port(error, server.port())) return true;
  ADD_FAILURE() << "libcurl tried neither port: " << error;
  return false;
}

struct NoProxyCase {
  const char* no_proxy;
  const char* host;
  bool bypass;
};

// Each case holds for our rule and for libcurl's own (the HTTP calls go through libcurl, the
// websocket through our rule: both must decide alike).
const NoProxyCase kNoProxyCases[] = {
    {"*", "example.com", true},
    {"*", "127.0.0.1", true},
    {" *", "example.com", false},  // "*" only alone
    {"*,other.org", "example.com", false},
    {"", "example.com", false},
    {"example.com", "example.com", true},
    {"example.com", "www.example.com", true},
    {"example.com", "notexample.com", false},
    {"www.example.com", "example.com", false},
    {".example.com", "example.com", true},
    {".example.com", "www.example.com", true},
    {"example.com.", "www.example.com", true},
    {"EXAMPLE.com", "www.Example.COM", true},
    {"example.com", "example.com.", true},
    {"other.org, example.com", "example.com", true},
    {"other.org,,example.com ,", "example.com", true},
    {"other.org example.com", "example.com", true},  // blanks separate too
    {"example.com:8080", "example.com", false},      // an entry with a port matches nothing
    {"localhost", "localhost", true},
    {"", "localhost", false},  // loopback is not exempt unless listed
    {"", "127.0.0.1", false},
    {"localhost", "127.0.0.1", false},  // no name resolution
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1", "127.0.0.2", false},
    {"127.0.0.0/8", "127.1.2.3", true},
    {"127.0.0.0/24", "127.0.1.1", false},
    {"127.0.0.0/33", "127.0.0.0", false},
    {"127.0.0.0/99999999999", "127.0.0.0", false},
    {"127.0.0.1/x", "127.0.0.1", true},  // bits that are no number: the whole address
    {"127.0.0.1:8080", "127.0.0.1", false},
    {"::1", "::1", true},
    {"0:0:0:0:0:0:0:1", "::1", false},  // IPv6 addresses compare as text
    {"::1/128", "::1", false},
    {"::0/0", "::1", false},
    {"[::1]", "::1", false},
    {"::2", "::1", false},
};

TEST(NoProxy, MatchesLikeLibcurl) {
  for (const auto& c : kNoProxyCases) {
    SCOPED_TRACE(std::string("no_proxy=\"") + c.no_proxy + "\" host=" + c.host);
    EXPECT_EQ(bypasses_proxy(c.no_proxy, c.host), c.bypass);
    EXPECT_EQ(libcurl_bypasses(c.no_proxy, c.host), c.bypass);
  }
}

TEST(NoProxy, EntriesWithAPortAreFound) {
  EXPECT_EQ(entries_with_port("a.org, b.org:8080,127.0.0.1:3128,::1,[::1]:80,[::2]"),
            (std::vector<std::string>{"b.org:8080", "127.0.0.1:3128", "[::1]:80"}));
  EXPECT_TRUE(entries_with_port("*").empty());
}

struct VariableCase {
  platform::Environment env;
  const char* scheme;
  const char* chosen;  // nullptr: none
  // On Windows, where variable names ignore case (for libcurl too): "http_proxy" finds
  // HTTP_PROXY, and the variable goes by the name it was set with.
  const char* chosen_on_windows;
};

#ifdef _WIN32
// Whether `env` sets one name twice in different cases, which no Windows environment can.
bool names_one_variable_twice(const platform::Environment& env) {
  std::set<std::string> folded;
  for (const auto& entry : env) {
    std::string name = entry.first;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!folded.insert(name).second) return true;
  }
  return false;
}
#endif

// The proxy variables of libcurl and of proxy_variable.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// In the child of run_in_child: the case "<scheme> <server port> <port>" holds when libcurl, with
// the child's proxy variables, tries `port` first for a GET of the server.
void expect_libcurl_tries(const std::string& which) {
  std::istringstream words(which);
  std::string scheme;
  int server = 0;
  int port = 0;
  words >> scheme >> server >> port;
  const std::string host = "proxy-choice.test";
  const std::string error = port_tried(scheme + "://" + host + ":" + std::to_string(server) + "/",
                                       host + ":" + std::to_string(server) + ":127.0.0.1", {});
  EXPECT_TRUE(names_port(error, port)) << which << ": " << error;
}

// Which variable names the proxy, checked against libcurl reading the same live environment.
TEST(ProxyVariable, ChosenBySchemeAndCaseLikeLibcurl) {
  if (const auto which = test_support::child_case()) return expect_libcurl_tries(*which);
  const VariableCase cases[] = {
      {{{"http_proxy", "P"}}, "http", "http_proxy", "http_proxy"},
      // never the upper-case one for http (but on Windows it is the same variable)
      {{{"HTTP_PROXY", "P"}}, "http", nullptr, "HTTP_PROXY"},
      {{{"HTTP_PROXY", "P"}, {"all_proxy", "P"}}, "http", "all_proxy", "HTTP_PROXY"},
      {{{"https_proxy", "P"}, {"HTTPS_PROXY", "P"}}, "https", "https_proxy", nullptr},
      {{{"HTTPS_PROXY", "P"}, {"all_proxy", "P"}}, "https", "HTTPS_PROXY", "HTTPS_PROXY"},
      // empty is unset
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "P"}}, "https", "HTTPS_PROXY", nullptr},
      {{{"http_proxy", "P"}}, "https", nullptr, nullptr},
      {{{"https_proxy", "P"}}, "http", nullptr, nullptr},
      {{{"ALL_PROXY", "P"}, {"all_proxy", "P"}}, "https", "all_proxy", nullptr},
      {{{"ALL_PROXY", "P"}}, "http", "ALL_PROXY", "ALL_PROXY"},
      {{{"Https_Proxy", "P"}}, "https", nullptr, "Https_Proxy"},
      {{{"All_Proxy", "P"}}, "http", nullptr, "All_Proxy"},
      {{}, "https", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string listed;
    for (const auto& [name, value] : c.env) listed += name + "=" + value + " ";
    SCOPED_TRACE(std::string(c.scheme) + " with " + listed);
#ifdef _WIN32
    if (names_one_variable_twice(c.env)) continue;  // not an environment Windows can hold
    const char* expected = c.chosen_on_windows;
#else
    const char* expected = c.chosen;
#endif
    const auto chosen = proxy_variable(c.env, c.scheme);
    ASSERT_EQ(chosen.has_value(), expected != nullptr);
    if (chosen) {
      EXPECT_EQ(chosen->name, expected);
    }

    // libcurl: each variable names a proxy port of its own; the port tried tells which it read.
    // It reads the live environment, so it runs in a child whose environment holds exactly these
    // proxy variables.
    const RefusedPort server;
    std::map<std::string, std::unique_ptr<RefusedPort>> ports;
    platform::Environment live;
    for (const auto& [name, value] : c.env) {
      ports[name] = std::make_unique<RefusedPort>();
      live[name] = value.empty() ? "" : "http://127.0.0.1:" + std::to_string(ports[name]->port());
    }
    const int port = expected == nullptr ? server.port() : ports.at(expected)->port();
    const auto run = test_support::run_in_child(
        std::string(c.scheme) + " " + std::to_string(server.port()) + " " + std::to_string(port),
        live, {std::begin(kProxyVariables), std::end(kProxyVariables)});
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

TEST(ProxyFor, NoProxyExemptsAndABadSettingIsAnError) {
  const platform::Environment env{{"https_proxy", "http://u:pw@proxy.corp:3128"},
                                  {"NO_PROXY", ".internal"}};
  const auto proxy = proxy_for(env, "https", "nuv.example.com");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->address(), "proxy.corp:3128");
  EXPECT_EQ(proxy->user, "u");
  EXPECT_EQ(proxy->password, "pw");
  EXPECT_FALSE(proxy_for(env, "https", "nuv.internal"));
  EXPECT_FALSE(proxy_for(env, "http", "nuv.example.com"));
  // no_proxy wins over NO_PROXY; an exempt host is not even parsed for.
  EXPECT_TRUE(proxy_for({{"https_proxy", "p:1"}, {"no_proxy", "a.org"}, {"NO_PROXY", "*"}}, "https",
                        "b.org"));
  EXPECT_FALSE(proxy_for({{"https_proxy", "http://:1"}, {"no_proxy", "*"}}, "https", "b.org"));
  EXPECT_THROW(proxy_for({{"https_proxy", "http://:1"}}, "https", "b.org"), ProxyError);
}

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* address;
  std::optional<std::string> user;
  const char* password;
};

TEST(ProxyUrl, PartsAndDefaults) {
  const UrlCase cases[] = {
      {"http://proxy.corp:3128", "http", "proxy.corp:3128", std::nullopt, ""},
      {"proxy.corp:3128", "http", "proxy.corp:3128", std::nullopt, ""},
      {"proxy.corp", "http", "proxy.corp:1080", std::nullopt, ""},
      {"HTTP://Proxy:8080/any/path?q#f", "http", "Proxy:8080", std::nullopt, ""},
      {"http://user:p%40ss%3Aw%zz@proxy:3128", "http", "proxy:3128", "user", "p@ss:w%zz"},
      {"http://us%20er@proxy:3128", "http", "proxy:3128", "us er", ""},
      {"http://a:b@c@proxy:1", "http", "proxy:1", "a", "b@c"},
      {"http://[::1]:3128", "http", "[::1]:3128", std::nullopt, ""},
      {"socks5://proxy", "socks5", "proxy:1080", std::nullopt, ""},
      {"https://proxy", "https", "proxy:443", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyUrl url = parse_proxy_url(c.text, "https_proxy");
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.address(), c.address);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
  }
}

TEST(ProxyUrl, BadOnesFailWithoutShowingTheCredentials) {
  for (const char* text : {"http://user:s3cret@:3128", "http://user:s3cret@", "user:s3cret@:0",
                           "http://user:s3cret@proxy:99999", "http://user:s3cret@proxy:3x",
                           "http://user:s3cret@[::1:3128", "1http://user:s3cret@proxy"}) {
    SCOPED_TRACE(text);
    try {
      parse_proxy_url(text, "HTTPS_PROXY");
      ADD_FAILURE() << "accepted";
    } catch (const ProxyError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("HTTPS_PROXY"), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      EXPECT_EQ(message.find("user"), std::string::npos) << message;
    }
  }
}

TEST(WithoutCredentials, MasksUserInformationOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Unsupported proxy syntax in 'http://user:s3cret@proxy:3128'",
       "Unsupported proxy syntax in 'http://***@proxy:3128'"},
      {"Unsupported proxy scheme for 'user:s3cret@proxy'",
       "Unsupported proxy scheme for '***@proxy'"},
      {"bad 'http://us er:s3 cret@proxy' and \"u:p@q\"", "bad 'http://***@proxy' and \"***@q\""},
      {"in http://u:s3@cret@proxy:1 then", "in http://***@proxy:1 then"},
      {"Failed to connect to proxy.corp port 3128 after 2 ms", nullptr},
      {"a lone @ sign and @start", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(without_credentials(text), expected ? expected : text);
  }
}

// libcurl reads the proxy variables itself and quotes a setting it cannot use as given: the
// client's error never shows the credentials in it.
TEST(WithoutCredentials, HttpErrorsNeverShowTheProxyCredentials) {
  const char* const settings[] = {"http://user:s3cret@[bad", "foo://user:s3cret@proxy:1",
                                  "http://user:s3 cret@proxy:1"};
  // In a child whose http_proxy is one of the settings; its case is the server's port.
  if (const auto which = test_support::child_case()) {
    http::HttpClient client;
    try {
      client.send({.url = "http://127.0.0.1:" + *which + "/"});
      ADD_FAILURE() << "no error";
    } catch (const http::HttpError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("proxy"), std::string::npos) << message;
      EXPECT_EQ(message.find("s3"), std::string::npos) << message;
      EXPECT_EQ(message.find("cret"), std::string::npos) << message;
    }
    return;
  }
  const RefusedPort server;
  for (const char* setting : settings) {
    const auto run =
        test_support::run_in_child(std::to_string(server.port()), {{"http_proxy", setting}},
                                   {std::begin(kProxyVariables), std::end(kProxyVariables)});
    EXPECT_EQ(run.status, 0) << setting << "\n" << run.output;
  }
}

}  // namespace
}  // namespace utils::proxy
