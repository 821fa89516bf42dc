#include "utils/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_run.h"
#include "http_test_server.h"
#include "os_faults.h"
#include "wait_bound.h"

namespace utils::http {
namespace {

using test_support::ServerProcess;
using test_support::SilentListener;

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  // A unique key per use, so the server's counters start at zero.
  static std::string key() {
    static int next = 0;
    return "k" + std::to_string(++next) + "_" + std::to_string(::getpid());
  }
  static long count(const std::string& key) {
    HttpClient probe;
    const auto response = probe.send({.url = url("/count/" + key)});
    return nlohmann::json::parse(response.body)["count"].get<long>();
  }
  // A client whose back-off waits are recorded instead of slept.
  HttpClient client(RetryPolicy policy, Headers default_headers = {}) {
    return HttpClient({.retry = std::move(policy),
                       .default_headers = std::move(default_headers),
                       .sleeper = [this](Seconds wait) { waits_.push_back(wait.count()); }});
  }

  std::vector<double> waits_;
  static ServerProcess* server_;
};
ServerProcess* HttpClientTest::server_ = nullptr;

TEST(RetryPolicy, BackOffFollowsTheFactorAndCap) {
  const auto auth = authenticator_retry_policy();
  const auto assets = asset_manager_retry_policy(5);
  const struct {
    int retry;
    double auth_wait;
    double asset_wait;
  } cases[] = {{1, 0, 0},   {2, 1, 2},   {3, 2, 4},    {4, 4, 8},     {5, 8, 16},
               {6, 16, 32}, {7, 32, 64}, {8, 64, 120}, {12, 120, 120}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(auth.backoff(c.retry).count(), c.auth_wait) << c.retry;
    EXPECT_DOUBLE_EQ(assets.backoff(c.retry).count(), c.asset_wait) << c.retry;
  }
  EXPECT_EQ(auth.total, 7);
  EXPECT_EQ(auth.statuses, (std::set<long>{408, 500, 502, 503, 504}));
  EXPECT_EQ(auth.methods,
            (std::set<std::string>{"DELETE", "GET", "HEAD", "OPTIONS", "PUT", "TRACE", "POST"}));
  EXPECT_EQ(assets.total, 5);
  EXPECT_EQ(assets.statuses, (std::set<long>{429, 502, 503, 504}));
  EXPECT_EQ(assets.methods, (std::set<std::string>{"GET", "POST", "PUT", "DELETE"}));
}

TEST_F(HttpClientTest, RetriesStatusesByPolicy) {
  const struct {
    const char* name;
    RetryPolicy policy;
    const char* method;
    const char* sequence;
    long final_status;
    long requests;
    std::vector<double> waits;
  } cases[] = {
      {"two 503 then 200", authenticator_retry_policy(), "GET", "503,503,200", 200, 3, {0, 1}},
      {"POST is retried by the authenticator",
       authenticator_retry_policy(),
       "POST",
       "500,408,200",
       200,
       3,
       {0, 1}},
      {"Retry-After on 503 sets the wait",
       authenticator_retry_policy(),
       "GET",
       "503r7,503,200",
       200,
       3,
       {7, 1}},
      {"413 with Retry-After is retried",
       authenticator_retry_policy(),
       "PUT",
       "413r2,200",
       200,
       2,
       {2}},
      {"413 without Retry-After is not",
       authenticator_retry_policy(),
       "GET",
       "413,200",
       413,
       1,
       {}},
      {"Retry-After on 502 is ignored",
       authenticator_retry_policy(),
       "GET",
       "502r9,200",
       200,
       2,
       {0}},
      {"asset back-off doubles from 2",
       asset_manager_retry_policy(5),
       "DELETE",
       "504,504,504,200",
       200,
       4,
       {0, 2, 4}},
      {"asset client honours Retry-After on 429",
       asset_manager_retry_policy(5),
       "GET",
       "429r3,200",
       200,
       2,
       {3}},
      {"Retry-After at the cap waits it",
       asset_manager_retry_policy(5),
       "GET",
       "503r120,200",
       200,
       2,
       {120}},
      {"Retry-After beyond the cap waits the cap",
       asset_manager_retry_policy(5),
       "GET",
       "503r100000,429r121,200",
       200,
       3,
       {120, 120}},
      {"a method outside the list is not retried",
       asset_manager_retry_policy(5),
       "PATCH",
       "503,200",
       503,
       1,
       {}},
      {"a status outside the list is not retried",
       authenticator_retry_policy(),
       "GET",
       "404,200",
       404,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.clear();
    const auto k = key();
    auto http = client(c.policy);
    HttpRequest request{.method = c.method, .url = url("/seq/" + k + "/" + c.sequence)};
    const auto response = http.send(request);
    EXPECT_EQ(response.status, c.final_status);
    EXPECT_EQ(count(k), c.requests);
    EXPECT_EQ(waits_, c.waits);
  }
}

TEST_F(HttpClientTest, RetriesRunningOutOnAStatusGiveRetryErrorWithTheLastAnswer) {
  auto policy = authenticator_retry_policy();
  policy.total = 2;
  auto http = client(policy);
  const auto k = key();
  try {
    http.send({.url = url("/seq/" + k + "/503")});
    ADD_FAILURE() << "no error";
  } catch (const RetryError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.body(), "answer 3");
    EXPECT_NE(std::string(error.what()).find("too many 503 error responses"), std::string::npos);
  }
  EXPECT_EQ(count(k), 3);
  EXPECT_EQ(waits_, (std::vector<double>{0, 1}));
}

// A stop that comes while the call waits to retry ends the call within a moment, however long
// the wait would be, with the error of a stopped exchange and no further attempt. The stop flips
// from another thread a moment after the server has taken the last request before the wait.
TEST_F(HttpClientTest, StopEndsTheWaitBeforeARetry) {
  RetryPolicy slow_backoff = asset_manager_retry_policy(3);
  slow_backoff.backoff_factor = 50;  // waits 0, then 100 s
  const struct {
    const char* name;
    RetryPolicy policy;
    const char* sequence;
    long answers_before_stop;
  } cases[] = {
      {"Retry-After far ahead", asset_manager_retry_policy(3), "503r100000,200", 1},
      {"a long back-off", slow_backoff, "503,503,200", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = key();
    HttpClient http({.retry = c.policy});  // the real wait, no sleeper
    std::atomic<bool> stop{false};
    std::jthread stopper([&](std::stop_token cancelled) {
      while (!cancelled.stop_requested() && count(k) < c.answers_before_stop) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);  // the answer reaches the client, which starts waiting
      stop = true;
    });
    HttpRequest request{.url = url("/seq/" + k + "/" + c.sequence)};
    request.stop = [&] { return stop.load(); };
    const auto started = std::chrono::steady_clock::now();
    try {
      http.send(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& error) {
      EXPECT_EQ(dynamic_cast<const ConnectError*>(&error), nullptr) << error.what();
      EXPECT_EQ(dynamic_cast<const TimeoutError*>(&error), nullptr) << error.what();
      EXPECT_EQ(dynamic_cast<const RetryError*>(&error), nullptr) << error.what();
      EXPECT_EQ(error.url(), request.url);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, nuv_test::wait_bound(20s));
    EXPECT_EQ(count(k), c.answers_before_stop);
  }
}

// An injected sleeper stands in for the wait; the stop is still looked at when it returns.
TEST_F(HttpClientTest, StopIsLookedAtAfterAnInjectedWait) {
  bool stop = false;
  HttpClient http({.retry = asset_manager_retry_policy(3), .sleeper = [&](Seconds wait) {
                     waits_.push_back(wait.count());
                     stop = true;
                   }});
  const auto k = key();
  HttpRequest request{.url = url("/seq/" + k + "/503r7,200")};
  request.stop = [&] { return stop; };
  EXPECT_THROW(http.send(request), HttpError);
  EXPECT_EQ(waits_, (std::vector<double>{7}));
  EXPECT_EQ(count(k), 1);
}

TEST_F(HttpClientTest, ErrorStatusIsReturnedAndRaisedWithItsBody) {
  auto http = client(no_retry_policy());
  const auto response = http.send({.url = url("/seq/" + key() + "/404")});
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.reason, "Not Found");
  try {
    response.raise_for_status();
    ADD_FAILURE() << "no error";
  } catch (const StatusError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.body(), "answer 1");
    EXPECT_EQ(find_header(error.headers(), "content-length"), "8");
    EXPECT_EQ(std::string(error.what()), "404 Client Error: Not Found for url: " + response.url);
  }
  EXPECT_NO_THROW(http.send({.url = url("/seq/" + key() + "/204")}).raise_for_status());
}

// A front end's error page often says why only in its title (nginx asking for a client
// certificate answers a bare 400 "Bad Request"); a title that repeats the status adds nothing.
TEST(StatusErrorText, NamesTheTitleOfAnErrorPage) {
  const std::string url = "https://nuv.example/ai/auth";
  const std::string plain = "400 Client Error: Bad Request for url: " + url;
  const std::pair<std::string, std::string> cases[] = {
      {"", plain},
      {"{\"error\":\"x\"}", plain},
      {"<html><head><title>400 Bad Request</title></head></html>", plain},
      {"<html>\r\n<head><TITLE>400 No required SSL certificate was sent</TITLE></head>",
       plain + " (the page says \"400 No required SSL certificate was sent\")"},
      {"<title>\n  Refused:\tno\x01 way  \n</title>",
       plain + " (the page says \"Refused: no? way\")"},
      {"<title>" + std::string(300, 'x') + "</title>",
       plain + " (the page says \"" + std::string(120, 'x') + "...\")"},
      {"<title>never closed", plain},
      {"<title> \n </title>", plain},
      {std::string(5000, ' ') + "<title>too far down</title>", plain},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    const StatusError error(400, "Bad Request", {}, body, url);
    EXPECT_EQ(std::string(error.what()), text);
    EXPECT_EQ(error.body(), body);
  }
}

TEST_F(HttpClientTest, AGoodBodyGoesToTheSpoolFileAndAnErrorBodyStaysInMemory) {
  auto http = client(asset_manager_retry_policy(3));
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> spool(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(spool);
  std::fputs("left over from an earlier, longer answer", spool.get());
  const auto spooled = [&](const HttpResponse& response) {
    std::rewind(spool.get());
    std::string text(static_cast<std::size_t>(response.spooled_bytes), '\0');
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), spool.get()), text.size());
    return text;
  };
  // The 503 is retried; only the answer that counts is in the file, from its start.
  const auto good = http.send({.url = url("/seq/" + key() + "/503,200"), .body_file = spool.get()});
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(spooled(good), "answer 2");
  EXPECT_EQ(good.body, "");
  const auto bad = http.send({.url = url("/seq/" + key() + "/404"), .body_file = spool.get()});
  EXPECT_EQ(bad.body, "answer 1");
  EXPECT_EQ(bad.spooled_bytes, 0u);
  EXPECT_THROW(
      http.send(
          {.url = url("/seq/" + key() + "/200"), .max_body_bytes = 7, .body_file = spool.get()}),
      BodyTooLargeError);
}

TEST_F(HttpClientTest, BodyOverTheLimitIsStoppedAndNotRetried) {
  auto http = client(asset_manager_retry_policy(3));
  const auto k = key();
  // "answer 1" is 8 bytes: the limit itself passes, one byte less fails.
  EXPECT_EQ(http.send({.url = url("/seq/" + k + "/200"), .max_body_bytes = 8}).body, "answer 1");
  try {
    http.send({.url = url("/seq/" + k + "/200"), .max_body_bytes = 7});
    ADD_FAILURE() << "no error";
  } catch (const BodyTooLargeError& error) {
    EXPECT_EQ(error.limit(), 7u);
  }
  EXPECT_EQ(count(k), 2);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsRetriedForEveryMethodThenRaised) {
  int port = 0;
  {
    SilentListener closed;  // bound, never listening: connections are refused
    port = closed.port();
    auto http = client(authenticator_retry_policy());
    try {
      http.send({.method = "PATCH", .url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
      ADD_FAILURE() << "no error";
    } catch (const TimeoutError&) {
      ADD_FAILURE() << "a refusal is no time-out";
    } catch (const ConnectError& error) {
      EXPECT_EQ(error.url(), "http://127.0.0.1:" + std::to_string(port) + "/x");
    }
  }
  EXPECT_EQ(waits_, (std::vector<double>{0, 1, 2, 4, 8, 16, 32}));
}

TEST_F(HttpClientTest, BrokenAnswerIsRetriedOnlyForListedMethods) {
  const struct {
    const char* method;
    long requests;
  } cases[] = {{"GET", 3}, {"PATCH", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto policy = asset_manager_retry_policy(2);
    auto http = client(policy);
    const auto k = key();
    EXPECT_THROW(http.send({.method = c.method, .url = url("/drop/" + k)}), ConnectError);
    EXPECT_EQ(count(k), c.requests);
  }
}

TEST_F(HttpClientTest, SlowAnswerIsAReadTimeout) {
  auto http = client(no_retry_policy());
  try {
    http.send({.url = url("/slow/5"), .timeout = 1s});
    ADD_FAILURE() << "no error";
  } catch (const ConnectError&) {
    ADD_FAILURE() << "a read time-out is no connect failure";
  } catch (const TimeoutError& error) {
    EXPECT_FALSE(error.while_connecting());
  }
}

// The wait for data is timed from the last byte that moved, on the caller's clock: a silence of
// exactly the limit is still allowed, a moment more is not, and any byte starts the wait anew.
TEST(IdleDeadline, CountsFromTheLastByteMoved) {
  using Clock = IdleDeadline::Clock;
  const Clock::time_point t0{};
  const struct {
    std::vector<std::pair<int, std::uint64_t>> calls;  // (seconds since start, bytes moved)
    bool expired;                                      // after the last call
  } cases[] = {
      {{{30, 0}}, false},
      {{{31, 0}}, true},
      {{{10, 0}, {29, 0}, {30, 0}}, false},
      {{{20, 5}, {50, 5}}, false},
      {{{20, 5}, {51, 5}}, true},
      {{{20, 5}, {45, 9}, {75, 9}}, false},
      {{{20, 5}, {45, 9}, {76, 9}}, true},
  };
  for (const auto& c : cases) {
    IdleDeadline deadline(30s, t0);
    bool expired = false;
    for (const auto& [at, moved] : c.calls) {
      expired = deadline.expired(moved, t0 + std::chrono::seconds(at));
    }
    EXPECT_EQ(expired, c.expired) << "last call at " << c.calls.back().first << " s";
  }
  // The connection's own wait is over when it is made: the wait for data starts there.
  IdleDeadline connected(30s, t0);
  connected.restart(t0 + 25s);
  EXPECT_FALSE(connected.expired(0, t0 + 50s));
  EXPECT_TRUE(connected.expired(0, t0 + 56s));
}

TEST_F(HttpClientTest, HangingConnectIsAConnectTimeout) {
  SilentListener listener;
  listener.listen_full();
  auto http = client(no_retry_policy());
  const auto target = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  try {
    http.send({.url = target, .timeout = 0.2s});
    ADD_FAILURE() << "no error";
  } catch (const ConnectTimeoutError& error) {
    EXPECT_TRUE(error.while_connecting());
    EXPECT_NE(dynamic_cast<const ConnectError*>(&error), nullptr);
    EXPECT_NE(dynamic_cast<const TimeoutError*>(&error), nullptr);
  }
}

// The connection kept for reuse is not handed to programs the agent starts.
TEST_F(HttpClientTest, ConnectionsAreCloseOnExec) {
#ifdef _WIN32
  GTEST_SKIP() << "close-on-exec is POSIX; Windows children inherit only the handles listed";
#else
  HttpClient http;
  EXPECT_EQ(http.send({.url = url("/echo")}).status, 200);
  const std::vector<bool> flags = test_support::close_on_exec_of_connections_to(server_->port());
  ASSERT_FALSE(flags.empty());
  EXPECT_THAT(flags, ::testing::Each(true));
#endif
}

TEST_F(HttpClientTest, SendsMethodsBodiesAndHeaders) {
  auto http = client(no_retry_policy(), {{"X-Extra", "default"}, {"Authorization", "old"}});
  const auto echo = [&](HttpRequest request) {
    request.url = url("/echo");
    const auto response = http.send(request);
    EXPECT_EQ(response.status, 200);
    return nlohmann::json::parse(response.body);
  };
  const auto header = [](const nlohmann::json& e, const std::string& name) {
    for (const auto& h : e["headers"]) {
      if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    }
    return std::string("<absent>");
  };

  HttpRequest form{.method = "POST"};
  form.set_form({{"client_id", "a b&c"}, {"skipped", std::nullopt}, {"grant_type", "x/y"}});
  form.set_header("Authorization", "Bearer t");
  auto e = echo(form);
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["body"], "client_id=a+b%26c&grant_type=x%2Fy");
  EXPECT_EQ(header(e, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(e, "Authorization"), "Bearer t");
  EXPECT_EQ(header(e, "X-Extra"), "default");
  EXPECT_EQ(header(e, "Expect"), "<absent>");

  HttpRequest json{.method = "PUT"};
  json.set_json(OrderedJson{{"is_archived", true}, {"name", "\u00e9"}});
  e = echo(json);
  EXPECT_EQ(e["method"], "PUT");
  EXPECT_EQ(e["body"], R"({"is_archived": true, "name": "\u00e9"})");
  EXPECT_EQ(header(e, "Content-Type"), "application/json");
  EXPECT_EQ(header(e, "Authorization"), "old");

  for (const char* method : {"DELETE", "PATCH", "OPTIONS"}) {
    EXPECT_EQ(echo({.method = method})["method"], method);
  }
  const auto head = http.send({.method = "HEAD", .url = url("/echo")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  const auto response = http.send({.url = url("/echo")});
  EXPECT_EQ(response.header("x-echo"), "one");
  EXPECT_EQ(std::count_if(response.headers.begin(), response.headers.end(),
                          [](const auto& h) { return h.first == "X-Echo"; }),
            2);
  // One connection serves every call of a client.
  EXPECT_EQ(nlohmann::json::parse(response.body)["port"], e["port"]);
}

TEST_F(HttpClientTest, SendsMultipartFieldsAndFiles) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("http_test_upload_" + std::to_string(::getpid()) + ".tar.gz");
  std::ofstream(file, std::ios::binary) << "tar-bytes";
  auto http = client(no_retry_policy());
  HttpRequest request{.method = "POST", .url = url("/echo")};
  request.multipart = {{.name = "asset_name", .value = "Suite A"},
                       {.name = "asset_files_tar", .path = file.string()}};
  const auto body = nlohmann::json::parse(http.send(request).body)["body"].get<std::string>();
  std::filesystem::remove(file);
  EXPECT_NE(body.find("name=\"asset_name\"\r\n\r\nSuite A\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"asset_files_tar\"; filename=\"" + file.filename().string() + "\""),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("tar-bytes"), std::string::npos);

  request.multipart[1].path = "/nonexistent/upload.tar.gz";
  EXPECT_THROW(http.send(request), std::filesystem::filesystem_error);
}

// The upload report sees the whole body go out; a report that says stop ends the exchange with
// HttpError at once, without a retry.
TEST_F(HttpClientTest, UploadReportSeesTheBodyAndCanStopTheExchange) {
  const std::string body(256 * 1024, 'x');
  auto http = client(asset_manager_retry_policy(3));
  std::uint64_t last_sent = 0;
  std::uint64_t last_total = 0;
  HttpRequest request{.method = "POST", .url = url("/echo"), .body = body};
  request.upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    last_sent = sent;
    last_total = total;
    return true;
  };
  EXPECT_EQ(http.send(request).status, 200);
  EXPECT_EQ(last_sent, body.size());
  EXPECT_EQ(last_total, body.size());

  // A retry would report again.
  int reports = 0;
  request.upload_progress = [&](std::uint64_t, std::uint64_t) { return ++reports < 2; };
  EXPECT_THROW(http.send(request), HttpError);
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(HttpClientTest, FollowsRedirectsWithinTheOriginUnlessTurnedOff) {
  auto http = client(no_retry_policy());
  const auto followed = http.send({.url = url("/redirect?to=/echo")});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.url, url("/echo"));
  const auto kept = http.send({.url = url("/redirect?to=/echo"), .follow_redirects = false});
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/echo");

  // A POST answered 302 goes on as a GET without its body, its header kept (same origin).
  HttpRequest post{.method = "POST", .url = url("/redirect?to=/echo")};
  post.set_form({{"client_secret", "s"}});
  post.set_header("Authorization", "Bearer t");
  const auto echo = nlohmann::json::parse(http.send(post).body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
  EXPECT_THAT(echo["headers"].dump(), ::testing::HasSubstr("Bearer t"));
}

TEST_F(HttpClientTest, ARedirectToAnotherOriginIsNeverFollowed) {
  const std::string port = std::to_string(server_->port());
  // Host, scheme or port differ: each is another origin, where the credentials must not go.
  const std::string elsewhere[] = {"http://localhost:" + port + "/echo",
                                   "https://127.0.0.1:" + port + "/echo",
                                   "http://127.0.0.1:1/echo"};
  for (const auto& target : elsewhere) {
    auto http = client(authenticator_retry_policy());
    HttpRequest request{.url = url("/redirect?to=" + target)};
    request.set_header("Authorization", "Bearer t");
    try {
      http.send(request);
      ADD_FAILURE() << target << " was followed";
    } catch (const RedirectError& error) {
      EXPECT_EQ(error.location(), target);
      EXPECT_EQ(error.status(), 302);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("another origin"));
    }
    EXPECT_TRUE(waits_.empty());  // an answer: not retried
  }
  EXPECT_EQ(url_origin("HTTP://Example.com/x"), "http://example.com:80");
  EXPECT_EQ(url_origin("https://u:p@[::1]/x"), "https://[::1]:443");
  EXPECT_EQ(url_origin("/relative"), "");
}

// A proxy's refusal of the tunnel is its answer: one attempt, a text that names the proxy and
// its status but not its credentials.
TEST_F(HttpClientTest, ARefusedProxyTunnelFailsAtOnceNamingTheProxy) {
  const std::string proxy = "127.0.0.1:" + std::to_string(server_->port());
  // libcurl reads https_proxy from the live environment: the call is made in a child whose
  // https_proxy names this program's server; its case is that server's address.
  if (const auto which = test_support::child_case()) {
    auto http = client(authenticator_retry_policy());
    try {
      http.send({.method = "POST", .url = "https://127.0.0.1:1/token"});
      ADD_FAILURE() << "no error";
    } catch (const ProxyRefusalError& error) {
      EXPECT_EQ(error.status(), 407);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("proxy at " + *which));
      EXPECT_THAT(error.what(), ::testing::HasSubstr("407"));
      EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("s3cret")));
    }
    EXPECT_TRUE(waits_.empty());
    return;
  }
  const long tunnels = count("connect");
  const auto run =
      test_support::run_in_child(proxy, {{"https_proxy", "http://agent:pr0xy-s3cret@" + proxy}},
                                 {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(count("connect"), tunnels + 1);
}

// The deadline bounds the whole call: no back-off that would end past it is waited.
// Each attempt is ended by its whole-attempt time-out, which libcurl keeps to the millisecond on
// every platform. The time-out for data is checked at libcurl's progress calls, at least once a
// second as HttpRequest::timeout allows; under Wine they came too late to end a 0.2 s wait before
// the answer at 0.5 s.
TEST_F(HttpClientTest, DeadlineEndsTheRetriesAtOnce) {
  const auto k = key();
  auto http = client(authenticator_retry_policy());
  const auto started = std::chrono::steady_clock::now();
  try {
    http.send({.url = url("/slow/0.5"), .total_timeout = 0.2s, .deadline = 1s});
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError&) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, nuv_test::wait_bound(3s));
  // Two attempts of 0.2 s, the first retry's 0 s wait; the second retry's 1 s would end past it.
  EXPECT_THAT(waits_, ::testing::ElementsAre(0.0));
}

TEST_F(HttpClientTest, MalformedUrlIsAnHttpErrorNotRetried) {
  auto http = client(authenticator_retry_policy());
  try {
    http.send({.url = "ftp://127.0.0.1/file"});
    ADD_FAILURE() << "no error";
  } catch (const ConnectError&) {
    ADD_FAILURE() << "not a connect failure";
  } catch (const HttpError&) {
  }
  EXPECT_TRUE(waits_.empty());
}

TEST(FormEncode, EncodesLikeAnHtmlForm) {
  EXPECT_EQ(form_encode({{"a", "1"}, {"b", std::nullopt}, {"c d", "x y+z/%\u00e9"}}),
            "a=1&c+d=x+y%2Bz%2F%25%C3%A9");
  EXPECT_EQ(form_encode({{"include_archived", "False"}, {"asset_type_name", "VLF Suite"}}),
            "include_archived=False&asset_type_name=VLF+Suite");
  EXPECT_EQ(form_encode({}), "");
}

TEST(HttpTls, VerifiesAgainstTheGivenBundleElseTheSystemStore) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("http_test_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ServerProcess server({"--tls", test_support::peer_path(folder)});
  const auto cert = (folder / "cert.pem").string();
  const auto address = "https://localhost:" + std::to_string(server.port()) + "/echo";
  std::vector<double> waits;
  const auto sleeper = [&](Seconds wait) { waits.push_back(wait.count()); };
  {
    HttpClient system_store({.retry = authenticator_retry_policy(), .sleeper = sleeper});
    try {
      system_store.send({.url = address});
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const TlsError& error) {
      EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(waits.empty());  // a rejected certificate is not retried
    HttpClient unverified({.verify_tls = false});
    EXPECT_EQ(unverified.send({.url = address}).status, 200);
  }
  {
    HttpClient http({.retry = authenticator_retry_policy(), .ca_bundle = cert, .sleeper = sleeper});
    EXPECT_EQ(http.send({.url = address}).status, 200);
    // The host name is verified too: the certificate names localhost only.
    EXPECT_THROW(http.send({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"}),
                 TlsError);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace utils::http
