#include "agent/top.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "agent/drive/drive_test_support.h"
#include "agent/link/websocket_connection.h"
#include "agent/link/websocket_session.h"
#include "iam/auth/log_capture.h"
#include "loopback.h"
#include "os_faults.h"
#include "python_peer.h"
#include "utils/base64.h"
#include "wait_bound.h"
#include "ws_test_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::TestWsServer;
using utils::OrderedJson;

// A drive for the link tests: counts starts and closes (the close runs on the close thread) and
// can hold a command until a condition is met, as a long script holds the main thread.
class FakeDrive : public drive::DriveInterface {
 public:
  drive::DriveResult send(const std::string&, drive::XmlRpcValue) override {
    ++sends;
    if (hold) held_until = hold();
    drive::DriveResult result;
    result.text = "Output=ok, ";
    result.dictionary.set("Output", output);
    return result;
  }
  void enable_cloud_sut() override {}
  void init_ed() override { ++starts; }
  void close() override {
    if (close_waits_for_join) {
      std::unique_lock lock(mutex);
      joined_changed.wait(lock, [this] { return joined; });
    }
    closed.set_value();
    close_done = true;
  }
  void join() override {
    std::lock_guard lock(mutex);
    joined = true;
    joined_changed.notify_all();
  }

  int starts = 0;
  std::atomic<int> sends{0};
  std::string output = "ok";  // the result's Output; large ones make large replies
  std::function<bool()> hold;
  std::optional<bool> held_until;
  std::promise<void> closed;
  // When set, `close` lasts until the drive thread has been joined, as a real close lasts while
  // the tool quits.
  bool close_waits_for_join = false;
  std::atomic<bool> close_done{false};
  std::mutex mutex;
  std::condition_variable joined_changed;
  bool joined = false;  // guarded by mutex
};

struct StopLoop : std::exception {};

AgentSettings link_settings(int port) {
  AgentSettings settings;
  settings.server = "127.0.0.1:" + std::to_string(port);
  settings.ssl = false;
  settings.env_name = "lab-7";
  settings.designMode = true;
  settings.suiteRootFolder = "/suites";
  return settings;
}

int unused_port() {
  TestWsServer probe;  // bound and released: nothing listens there afterwards
  return probe.port();
}

OrderedJson next_json(TestWsServer& server) {
  const auto frame = server.next_frame();
  if (!frame) throw std::runtime_error("no frame from the agent");
  return OrderedJson::parse(*frame);
}

TEST(AgentIdentity, KeysInWireOrderWithNameOrMachineAddress) {
  AgentSettings settings = link_settings(1);
  settings.port = 5411;
  const OrderedJson named = identity_record(Top::make_identity(settings));
  EXPECT_EQ(named.dump(), R"({"host":"127.0.0.1:1","port":5411,"executionMode":"DESIGN",)"
                          R"("suiteRootFolder":"/suites","protocol":"ws://","agentName":"lab-7"})");

  settings.env_name.clear();
  settings.ssl = true;
  settings.designMode = false;
  const OrderedJson unnamed = identity_record(Top::make_identity(settings));
  std::vector<std::string> keys;
  for (const auto& [key, value] : unnamed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "executionMode", "suiteRootFolder",
                                            "protocol", "myIPAddr", "myFQDName"}));
  EXPECT_EQ(unnamed["protocol"], "wss://");
  EXPECT_EQ(unnamed["executionMode"], "RUN");
  EXPECT_FALSE(unnamed["myIPAddr"].get<std::string>().empty());
  EXPECT_FALSE(unnamed["myFQDName"].get<std::string>().empty());
}

TEST(AgentIdentity, MergeGivesIdentityValuesAndKeepsMessageOrder) {
  const OrderedJson identity = {{"host", "h"}, {"port", 1}, {"protocol", "ws://"}};
  const OrderedJson merged = merge_identity({{"msg", "x"}, {"port", 99}, {"z", 0}}, identity);
  EXPECT_EQ(merged.dump(), R"({"msg":"x","port":1,"z":0,"host":"h","protocol":"ws://"})");
}

TEST(WebSocketConnection, SendBeforeOpenFails) {
  const AgentIdentity identity{.host = "127.0.0.1:1", .ssl = false};
  WebSocketConnection connection(identity, {}, {}, {});
  EXPECT_EQ(connection.serverName(), "ws://127.0.0.1:1/qlws");
  EXPECT_THROW(connection.send({{"a", 1}}), WebSocketSendError);
}

TEST(WebSocketConnection, SecureLinkVerifiesAgainstTheGivenBundle) {
  const AgentIdentity identity{.host = "127.0.0.1:" + std::to_string(unused_port()), .ssl = true};
  iam::auth::testing::LogCapture log;
  WebSocketConnection connection(identity, {}, {}, {}, {.ca_bundle = "/nonexistent/bundle.pem"});
  connection.run();  // the bundle cannot be loaded: the connection ends before connecting
  const std::string text = log.text();
  EXPECT_NE(text.find("Opening websocket using certificates located at: /nonexistent/bundle.pem"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("load_verify_file"), std::string::npos) << text;
}

TEST(Top, RegistersRepliesAndEndsOnServerError) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  std::vector<std::chrono::seconds::rep> waits;
  Top top(link_settings(server.port()),
          {.drive = drive,
           .sleeper = [&](std::chrono::seconds s) { waits.push_back(s.count()); },
           .timings = {}});
  std::thread runner([&] { top.run(); });

  const auto registration = server.next_frame();
  ASSERT_TRUE(registration);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(*registration, "{\n  \"register\":true,\n  \"host\":\"" + host +
                               "\",\n  \"port\":5400,\n  \"executionMode\":\"DESIGN\",\n"
                               "  \"suiteRootFolder\":\"/suites\",\n  \"protocol\":\"ws://\",\n"
                               "  \"agentName\":\"lab-7\"\n}");
#ifndef _WIN32
  // The link's socket is not handed to programs the agent starts.
  EXPECT_EQ(test_support::close_on_exec_of_connections_to(server.port()), std::vector<bool>{true});
#endif
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("GET /qlws HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Host: " + host + "\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Sec-WebSocket-Protocol"), std::string::npos) << request;

  server.send_text(R"({"registered":true,"flags":{"ENABLE_NUV_CLOUD_SUT":false}})");
  server.send_text("not json");
  server.send_text(R"({"cmd":"execute","arg":"put 1","vorlanDriveMsgIdent":4})");
  const OrderedJson reply = next_json(server);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"msg", "vorlanDriveMsgIdent", "images", "host", "port",
                                            "executionMode", "suiteRootFolder", "protocol",
                                            "agentName"}));
  EXPECT_EQ(reply["vorlanDriveMsgIdent"], 4);

  server.send_text(R"({"error":"agent not wanted"})");
  runner.join();
  EXPECT_TRUE(top.shutting_down());
  EXPECT_EQ(drive->closed.get_future().wait_for(nuv_test::wait_bound(10s)),
            std::future_status::ready);
  EXPECT_EQ(drive->starts, 1);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(server.connections(), 1);
}

// run_top returns only once the close thread has ended: nothing of the agent may still run while
// static objects are destroyed after main returns.
TEST(Top, RunTopReturnsOnlyAfterTheCloseThreadHasEnded) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  drive->close_waits_for_join = true;
  bool close_done_at_return = false;
  std::thread runner([&] {
    run_top(link_settings(server.port()), {.drive = drive});
    close_done_at_return = drive->close_done;
  });
  ASSERT_TRUE(server.next_frame());
  server.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_TRUE(close_done_at_return);
}

// The replies that an `error` finds queued (behind a write the server is slow to take) all go out
// before the close frame, in order, and none is reported dropped.
TEST(Top, RepliesQueuedAtCloseAreSentBeforeTheCloseFrame) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  drive->output = std::string(8u << 20, 'o');  // larger than the socket buffers together
  iam::auth::testing::LogCapture log;
  Top top(link_settings(server.port()), {.drive = drive});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());  // registration
  server.pause_reading(true);
  for (int ident = 1; ident <= 3; ++ident) {
    server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":)" +
                     std::to_string(ident) + "}");
  }
  server.send_text(R"({"error":"done"})");
  ASSERT_EQ(drive->closed.get_future().wait_for(nuv_test::wait_bound(10s)),
            std::future_status::ready);
  server.pause_reading(false);
  runner.join();
  // The server stops reading at the close frame: whatever came after it is not seen.
  for (int ident = 1; ident <= 3; ++ident) {
    const OrderedJson reply = next_json(server);
    EXPECT_EQ(reply["vorlanDriveMsgIdent"], ident);
  }
  EXPECT_EQ(drive->sends, 3);
  EXPECT_EQ(log.text().find("Dropped"), std::string::npos) << log.text().substr(0, 2000);
}

// Replies that cannot go out any more (the server takes nothing until the closing gives up) are
// each logged.
TEST(Top, EveryReplyThatCannotBeSentIsLogged) {
  if (test_support::running_under_wine()) {
    // Windows' closesocket cancels the socket's pending overlapped sends and receives; Wine's
    // does not, so the send the server does not take and the read behind it stay pending until
    // the server reads again, and the closing's bound cannot be seen to hold.
    GTEST_SKIP() << "Wine's closesocket leaves pending overlapped I/O running (Windows cancels it)";
  }
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  drive->output = std::string(8u << 20, 'o');
  iam::auth::testing::LogCapture log;
  Top top(link_settings(server.port()),
          {.drive = drive, .timings = {.connect_timeout = 200ms}});  // also bounds the closing
  auto ended = std::async(std::launch::async, [&] { top.run(); });
  ASSERT_TRUE(server.next_frame());
  server.pause_reading(true);
  for (int ident = 1; ident <= 3; ++ident) {
    server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":)" +
                     std::to_string(ident) + "}");
  }
  server.send_text(R"({"error":"done"})");
  // A bound, not a timing: the closing gives up after 200 ms; the server reads again either way.
  const bool ended_while_paused =
      ended.wait_for(nuv_test::wait_bound(20s)) == std::future_status::ready;
  server.pause_reading(false);
  ended.get();
  EXPECT_TRUE(ended_while_paused);
  const std::string text = log.text();
  for (int ident = 1; ident <= 3; ++ident) {
    const std::string line =
        "[root] [error] Dropped the reply to vorlanDriveMsgIdent " + std::to_string(ident) + " (";
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Messages already queued when the link breaks are not run (their replies could not be sent, and
// they would hold up the reconnect): one WARNING counts them.
TEST(Top, MessagesQueuedWhenTheLinkBreaksAreDroppedAndCounted) {
#ifdef _WIN32
  GTEST_SKIP() << "sees the agent's socket close in this process's socket table (Linux /proc)";
#else
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  iam::auth::testing::LogCapture log;
  std::atomic<bool> holding{false};
  // The first command holds the main thread until the agent's socket is gone.
  drive->hold = [&] {
    holding = true;
    return drive::testing::wait_until(
        [&] { return test_support::close_on_exec_of_connections_to(server.port()).empty(); });
  };
  Top top(link_settings(server.port()),
          {.drive = drive, .sleeper = [&](std::chrono::seconds) { drive->hold = nullptr; }});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":1})");
  ASSERT_TRUE(drive::testing::wait_until([&] { return holding.load(); }));
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":2})");
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":3})");
  server.drop();
  ASSERT_TRUE(server.next_frame());  // the registration of the next connection
  server.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_EQ(drive->held_until, true);
  EXPECT_EQ(drive->sends, 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("[warning] Dropped 2 message(s) received before the connection ended"),
            std::string::npos)
      << text;
#endif
}

// A text message whose last character is cut off (the final fragment empty) is not handed on:
// it breaks the connection like any other text that is not UTF-8, and the agent connects again.
TEST(Top, TextMessageCutInsideACharacterBreaksTheLink) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  iam::auth::testing::LogCapture log;
  Top top(link_settings(server.port()), {.drive = drive, .sleeper = [](std::chrono::seconds) {}});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());  // registration
  // "{\"cmd\":\"x\xc3" as an unfinished text frame, then an empty final continuation frame.
  const std::string cut = R"({"cmd":"x)" + std::string("\xc3");
  server.send_raw(std::string(1, '\x01') + static_cast<char>(cut.size()) + cut +
                  std::string("\x80\x00", 2));
  ASSERT_TRUE(server.next_frame());  // the registration of the next connection
  server.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(drive->sends, 0);
  EXPECT_NE(log.text().find("A text message from the server is not valid UTF-8"), std::string::npos)
      << log.text();
}

TEST(Top, BackOffDoublesAcrossRefusalsAndResetsAfterAnOpen) {
  const int port = unused_port();
  std::promise<TestWsServer*> started;
  std::unique_ptr<TestWsServer> server;
  std::vector<std::chrono::seconds::rep> waits;
  auto drive = std::make_shared<FakeDrive>();
  Top top(link_settings(port), {.drive = drive,
                                .sleeper =
                                    [&](std::chrono::seconds s) {
                                      waits.push_back(s.count());
                                      if (waits.size() == 3) {
                                        server = std::make_unique<TestWsServer>(port);
                                        started.set_value(server.get());
                                      }
                                    },
                                .timings = {}});
  std::thread runner([&] { top.run(); });
  TestWsServer& live = *started.get_future().get();
  ASSERT_TRUE(live.next_frame());  // registration on the first open
  live.drop();
  ASSERT_TRUE(live.next_frame());  // registration again after the reconnect
  live.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds::rep>{1, 2, 4, 1}));
  EXPECT_EQ(live.connections(), 2);
}

TEST(Top, BackOffIsCappedAndTheLoopIsFlat) {
  std::vector<std::chrono::seconds::rep> waits;
  Top top(link_settings(unused_port()), {.drive = std::make_shared<FakeDrive>(),
                                         .sleeper =
                                             [&](std::chrono::seconds s) {
                                               waits.push_back(s.count());
                                               if (waits.size() == 12) throw StopLoop();
                                             },
                                         .timings = {}});
  EXPECT_THROW(top.run(), StopLoop);
  EXPECT_EQ(waits,
            (std::vector<std::chrono::seconds::rep>{1, 2, 4, 8, 16, 32, 32, 32, 32, 32, 32, 32}));
}

TEST(Top, MissedPongBreaksTheLinkAndPingsFlowWhileACommandRuns) {
  TestWsServer server;
  server.answer_pings(false);
  auto drive = std::make_shared<FakeDrive>();
  std::vector<std::chrono::seconds::rep> waits;
  Top top(link_settings(server.port()),
          {.drive = drive,
           .sleeper =
               [&](std::chrono::seconds s) {
                 waits.push_back(s.count());
                 server.answer_pings(true);
               },
           .timings = {.ping_interval = 20ms, .pong_timeout = 60ms, .connect_timeout = 5s}});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());
  ASSERT_TRUE(server.next_frame());  // the second registration: the first link was broken
  EXPECT_EQ(waits, std::vector<std::chrono::seconds::rep>{1});

  // The command holds the main thread until the server has seen three more pings.
  const int seen = server.pings();
  drive->hold = [&] { return server.wait_for_pings(seen + 3); };
  server.send_text(R"({"cmd":"execute","arg":"x"})");
  ASSERT_TRUE(server.next_frame());
  EXPECT_EQ(drive->held_until, true);
  server.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_EQ(server.connections(), 2);
}

// While a command holds the main thread, a server that keeps sending fills the queue up to its
// bound and the agent stops reading; the pongs it cannot read then do not break the link, and every
// message is served once the command ends.
TEST(Top, ABusyAgentStopsReadingAtTheQueueBoundAndKeepsTheLink) {
  if (test_support::running_under_wine()) {
    // The test server reads the agent's 4105 replies at about 1 ms a frame under Wine (its small
    // reads each go through the wine server), so a ping sent after reading resumes waits behind
    // them far longer than the 60 ms pong time-out, which then breaks the link.
    GTEST_SKIP() << "under Wine the test server reads each frame too slowly for a 60 ms pong "
                    "time-out behind thousands of replies";
  }
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  auto log = drive::testing::LogCapture::install();
  std::atomic<bool> first{true};
  std::atomic<bool> paused_seen{false};
  std::atomic<bool> pinged_while_paused{false};
  // The first command holds the main thread until reading has paused and the server has since
  // seen more pings than fit in one pong time-out.
  drive->hold = [&] {
    if (!first.exchange(false)) return true;
    paused_seen = drive::testing::wait_until(
        [&] { return log->contains("wait for the agent: reading from the server paused"); });
    const int seen = server.pings();
    pinged_while_paused = server.wait_for_pings(seen + 10);
    return true;
  };
  Top top(link_settings(server.port()),
          {.drive = drive,
           .timings = {.ping_interval = 20ms, .pong_timeout = 60ms, .connect_timeout = 5s}});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());  // registration
  const int messages = static_cast<int>(link_io::kMaxQueuedMessages) + 8;
  for (int ident = 0; ident <= messages; ++ident) {
    server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":)" +
                     std::to_string(ident) + "}");
  }
  std::vector<int> answered;
  bool registered_again = false;  // the link broke and was opened anew
  for (int ident = 0; ident <= messages; ++ident) {
    const auto frame = server.next_frame();
    if (!frame) break;
    const OrderedJson reply = OrderedJson::parse(*frame);
    registered_again = !reply.contains("vorlanDriveMsgIdent");
    if (registered_again) break;
    answered.push_back(reply["vorlanDriveMsgIdent"].get<int>());
  }
  // The error must reach a connection that is open: after a break, the next one.
  if (answered.size() <= static_cast<std::size_t>(messages) && !registered_again) {
    server.next_frame();
  }
  server.send_text(R"({"error":"done"})");
  runner.join();
  EXPECT_TRUE(paused_seen);
  EXPECT_TRUE(pinged_while_paused);
  std::vector<int> expected(static_cast<std::size_t>(messages) + 1);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(log->contains("ping/pong timed out"));
}

// A reply larger than a frame is not sent: the command is answered with the drive's failure
// result instead, and the next message is served as usual.
// A result of megabytes is sent from the reply itself, not from a copy in the frame's text: the
// frame must still be the reply's exact text.
TEST(Top, LargeReplyIsSentWholeAndExact) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  std::string output;
  for (int i = 0; output.size() < 300'000; ++i)
    output += "line " + std::to_string(i) + " \"<é>\"\n";
  drive->output = output;
  Top top(link_settings(server.port()), {.drive = drive});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());  // registration
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":1})");
  const auto frame = server.next_frame();
  server.send_text(R"({"error":"done"})");
  runner.join();

  ASSERT_TRUE(frame);
  const OrderedJson reply = OrderedJson::parse(*frame);
  EXPECT_TRUE(*frame == utils::wire_text(reply));
  EXPECT_GT(frame->size(), 400'000u);
  const OrderedJson result =
      OrderedJson::parse(utils::base64_decode_lenient(reply["msg"].get<std::string>()));
  EXPECT_TRUE(result["Output"] == output);
}

TEST(Top, ReplyLargerThanAFrameBecomesTheFailureResult) {
  TestWsServer server;
  auto drive = std::make_shared<FakeDrive>();
  drive->output = std::string(10000, 'o');
  auto log = drive::testing::LogCapture::install();
  Top top(link_settings(server.port()), {.drive = drive, .frame_limit = 4096});
  std::thread runner([&] { top.run(); });
  ASSERT_TRUE(server.next_frame());  // registration
  auto output_of = [](const OrderedJson& reply) {
    return OrderedJson::parse(utils::base64_decode_lenient(reply["msg"].get<std::string>()));
  };
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":1})");
  const OrderedJson refused = next_json(server);
  drive->output = "ok";
  server.send_text(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":2})");
  const OrderedJson served = next_json(server);
  server.send_text(R"({"error":"done"})");
  runner.join();

  EXPECT_EQ(refused["vorlanDriveMsgIdent"], 1);
  const OrderedJson failure = output_of(refused);
  EXPECT_EQ(failure["Result"]["Status"], "Failure");
  EXPECT_NE(failure["Output"].get<std::string>().find("is larger than the frame limit of 4096"),
            std::string::npos)
      << failure.dump();
  EXPECT_EQ(served["vorlanDriveMsgIdent"], 2);
  EXPECT_EQ(output_of(served)["Output"], "ok");
  EXPECT_EQ(log->count("root|error|The reply to vorlanDriveMsgIdent 1 ("), 1u);
}

TEST(Top, HandshakeThatNeverCompletesEndsAtTheConnectTimeout) {
  // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the
  // upgrade request.
  test_support::SilentListener stalled;
  stalled.listen_unanswered();
  const int stalled_port = stalled.port();
  int attempts = 0;
  Top top(link_settings(stalled_port),
          {.drive = std::make_shared<FakeDrive>(),
           .sleeper =
               [&](std::chrono::seconds) {
                 if (++attempts == 2) throw StopLoop();
               },
           .timings = {.ping_interval = 30s, .pong_timeout = 20s, .connect_timeout = 100ms}});
  EXPECT_THROW(top.run(), StopLoop);
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace agent
