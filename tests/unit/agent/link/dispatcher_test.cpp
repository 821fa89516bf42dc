#include "agent/link/dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "agent/link/websocket_connection.h"
#include "temp_folder.h"
#include "utils/base64.h"

namespace agent {
namespace {

using drive::DriveResult;
using drive::XmlRpcValue;
using utils::OrderedJson;

XmlRpcValue strct(std::initializer_list<XmlRpcValue::Member> members) {
  return XmlRpcValue(XmlRpcValue::Struct(members));
}

// A drive that records what it is asked and answers with a scripted result.
class FakeDrive : public drive::DriveInterface {
 public:
  struct Call {
    std::string cmd;
    XmlRpcValue arg;
  };
  DriveResult send(const std::string& cmd, XmlRpcValue arg) override {
    calls.push_back({cmd, std::move(arg)});
    return answer;
  }
  void enable_cloud_sut() override { ++cloud_sut; }
  void init_ed() override { ++starts; }
  void close() override {}
  void join() override {}

  DriveResult answer;
  std::vector<Call> calls;
  int cloud_sut = 0;
  int starts = 0;
};

// The result most tests use: an output line and a nested result with a date-time.
DriveResult typical_result() {
  DriveResult result;
  result.text = "Output=done, ";
  result.dictionary = strct(
      {{"Output", "done"},
       {"Result",
        strct({{"Status", "Success"}, {"RunDate", XmlRpcValue::DateTime{"20240102T03:04:05"}}})}});
  return result;
}

const std::string kTypicalEncoded = utils::base64url_encode(
    R"({"Output": "done", "Result": {"Status": "Success", "RunDate": "20240102T03:04:05"}})");

class DispatcherTest : public ::testing::Test {
 protected:
  Dispatcher make(std::string mode = "DESIGN", bool vlfgui = true) {
    return Dispatcher(drive_, std::move(mode), vlfgui,
                      DispatchHooks{.send = [this](const OrderedJson& r) { replies_.push_back(r); },
                                    .close = [this] { ++closes_; },
                                    .session_setup = {},
                                    .embed_images = {},
                                    .run_action = {}});
  }
  std::vector<std::string> reply_texts() const {
    std::vector<std::string> texts;
    for (const auto& r : replies_) texts.push_back(r.dump());
    return texts;
  }

  FakeDrive drive_;
  std::vector<OrderedJson> replies_;
  int closes_ = 0;
};

TEST_F(DispatcherTest, ReplyShapesFollowDeferredAndIdentifierRules) {
  DriveResult empty_text = typical_result();
  empty_text.text = "";
  DriveResult capture;
  capture.text = true;
  capture.dictionary = strct({{"Output", "Image captured a.png."}, {"Result", true}});
  struct Case {
    const char* name;
    const char* message;
    DriveResult answer;
    std::vector<std::string> replies;  // compact JSON, keys in order
  };
  const std::string enc = "\"" + kTypicalEncoded + "\"";
  const Case cases[] = {
      {"script without ident",
       R"({"cmd":"script","arg":{"script":"x"}})",
       typical_result(),
       {R"({"result":)" + enc + R"(,"vorlanDriveMsgIdent":0})"}},
      {"script deferred first",
       R"({"cmd":"script","arg":{"script":"x"},"vorlanDriveMsgIdent":7,"deferred":{"d":1}})",
       typical_result(),
       {R"({"deferred":{"d":1},"vorlanDriveMsgIdent":7,"result":)" + enc + "}"}},
      {"execute drops deferred",
       R"({"cmd":"execute","arg":"put 1","vorlanDriveMsgIdent":"a","deferred":true})",
       typical_result(),
       {R"({"msg":)" + enc + R"(,"vorlanDriveMsgIdent":"a","images":{}})"}},
      {"execute empty",
       R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":{"o":1}})",
       empty_text,
       {R"({"msg":"No data here","vorlanDriveMsgIdent":{"o":1}})"}},
      {"execute empty deferred",
       R"({"cmd":"execute","arg":"x","deferred":null})",
       empty_text,
       {R"({"deferred":null,"vorlanDriveMsgIdent":0,"msg":""})"}},
      {"capture",
       R"({"cmd":"CaptureImage","arg":{"path":"/s"},"vorlanDriveMsgIdent":3})",
       capture,
       {R"({"result":{"Output":"Image captured a.png.","Result":true},"vorlanDriveMsgIdent":3})"}},
      {"capture deferred",
       R"({"cmd":"CaptureImage","arg":{"path":"/s"},"deferred":5})",
       capture,
       {R"({"deferred":5,"vorlanDriveMsgIdent":0,"result":{"Output":"Image captured a.png.","Result":true}})"}},
      {"unknown action deferred",
       R"({"action":"nope","deferred":"d","vorlanDriveMsgIdent":2})",
       typical_result(),
       {R"({"deferred":"d","vorlanDriveMsgIdent":2,"results":[]})"}},
      {"unknown action", R"({"action":"nope","vorlanDriveMsgIdent":2})", typical_result(), {}},
      {"command wins over action",
       R"({"cmd":"execute","arg":"x","action":"listLexiq"})",
       typical_result(),
       {R"({"msg":)" + enc + R"(,"vorlanDriveMsgIdent":0,"images":{}})"}},
      {"cmd without arg", R"({"cmd":"execute"})", typical_result(), {}},
      {"nothing known", R"({"hello":1})", typical_result(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    drive_.answer = c.answer;
    make().wsMessageReceived(c.message);
    EXPECT_EQ(reply_texts(), c.replies);
  }
}

TEST_F(DispatcherTest, RegistrationStartsToolWithCloudSutOnlyInDesignModeWithGui) {
  struct Case {
    const char* message;
    const char* mode;
    bool vlfgui;
    int cloud_sut;
  };
  const Case cases[] = {
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":true}})", "DESIGN", true, 1},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":true}})", "RUN", true, 0},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":true}})", "DESIGN", false, 0},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":"yes"}})", "DESIGN", true, 1},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":false}})", "DESIGN", true, 0},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":null}})", "DESIGN", true, 0},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":0}})", "DESIGN", true, 0},
      {R"({"registered":1,"flags":{"ENABLE_NUV_CLOUD_SUT":""}})", "DESIGN", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" ") + c.mode);
    drive_ = FakeDrive();
    make(c.mode, c.vlfgui).wsMessageReceived(c.message);
    EXPECT_EQ(drive_.cloud_sut, c.cloud_sut);
    EXPECT_EQ(drive_.starts, 1);
  }
  EXPECT_TRUE(replies_.empty());
}

TEST_F(DispatcherTest, ErrorClosesTheAgentWithoutReply) {
  make().wsMessageReceived(R"({"error":"go away","cmd":"execute","arg":"x"})");
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(replies_.empty());
  EXPECT_TRUE(drive_.calls.empty());
}

TEST_F(DispatcherTest, NonJsonIsIgnoredButBadShapesFail) {
  Dispatcher dispatcher = make();
  EXPECT_NO_THROW(dispatcher.wsMessageReceived("not json {"));
  EXPECT_NO_THROW(dispatcher.wsMessageReceived(""));

  DriveResult short_screen;
  short_screen.dictionary = strct(
      {{"Result", strct({{"width", 2}, {"height", 2}, {"data", XmlRpcValue::Bytes{"abc"}}})}});
  DriveResult numeric_text;
  numeric_text.text = true;  // what the tool gives back for "StartSession"
  DriveResult datetime_elsewhere = typical_result();
  datetime_elsewhere.dictionary.set("When", XmlRpcValue::DateTime{"20240102T03:04:05"});
  DriveResult bytes_in_result = typical_result();
  bytes_in_result.dictionary.set("Blob", XmlRpcValue::Bytes{"x"});

  struct Case {
    const char* name;
    const char* message;
    DriveResult answer;
  };
  const Case cases[] = {
      {"array message", R"([1,2])", typical_result()},
      {"text message", R"("error")", typical_result()},
      {"registration without flags", R"({"registered":true})", typical_result()},
      {"flags a list", R"({"registered":true,"flags":["ENABLE_NUV_CLOUD_SUT"]})", typical_result()},
      {"flags without the key", R"({"registered":true,"flags":{}})", typical_result()},
      {"script without arg", R"({"cmd":"script"})", typical_result()},
      {"timeout arg a number", R"({"cmd":"ExecuteWithTimeout","arg":12})", typical_result()},
      {"timeout arg bad base64", R"({"cmd":"ExecuteWithTimeout","arg":"YWJj*ZA"})",
       typical_result()},
      {"screen without result", R"({"cmd":"GetScreen","arg":{"path":"/s"}})", DriveResult()},
      {"screen too few bytes", R"({"cmd":"GetScreen","arg":{"path":"/s"}})", short_screen},
      {"text result a truth value", R"({"cmd":"StartSession","arg":"/s"})", numeric_text},
      {"date-time outside RunDate", R"({"cmd":"execute","arg":"x"})", datetime_elsewhere},
      {"bytes in result", R"({"cmd":"script","arg":{"script":"x"}})", bytes_in_result},
      {"script file path a number", R"({"cmd":"scriptFile","arg":{"path":1,"scriptFile":"a"}})",
       typical_result()},
      {"script file missing",
       R"({"cmd":"scriptFile","arg":{"path":"/nonexistent","scriptFile":"a"}})", typical_result()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drive_.answer = c.answer;
    EXPECT_ANY_THROW(dispatcher.wsMessageReceived(c.message));
  }
  EXPECT_TRUE(replies_.empty());
  EXPECT_EQ(drive_.starts, 0);
  // The dispatcher goes on serving after every failure.
  drive_.answer = typical_result();
  dispatcher.wsMessageReceived(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":9})");
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0]["vorlanDriveMsgIdent"], 9);
}

TEST_F(DispatcherTest, CommandArgumentsReachTheDrive) {
  Dispatcher dispatcher = make();
  dispatcher.wsMessageReceived(
      R"({"cmd":"ExecuteWithTimeout","arg":"cHV0ICJ-fi\n?IgeA=="})");  // foreign characters skipped
  dispatcher.wsMessageReceived(R"({"cmd":"script","arg":{"script":"put 1","path":"/suite"}})");
  dispatcher.wsMessageReceived(R"({"cmd":42,"arg":[1]})");
  ASSERT_EQ(drive_.calls.size(), 3u);
  EXPECT_EQ(drive_.calls[0].cmd, "ExecuteWithTimeout");
  EXPECT_EQ(drive_.calls[0].arg, XmlRpcValue(XmlRpcValue::Bytes{"put \"~~\" x"}));
  EXPECT_EQ(drive_.calls[1].cmd, "script");
  EXPECT_EQ(drive_.calls[1].arg, strct({{"script", "put 1"}, {"path", "/suite"}}));
  EXPECT_EQ(drive_.calls[2].cmd, "42");
}

TEST_F(DispatcherTest, ScriptFileIsReadWithUniversalLineEndsAndAnsweredWithTheTextResult) {
  const test_support::TempFolder dir;
  const std::string folder = dir.str();
  dir.write("sub/t.script", "put 1\r\nput \xc3\xa9\rend");
  drive_.answer = typical_result();
  drive_.answer.text = "Output=\xc3\xa9, ";
  // Built as JSON: a Windows path holds backslashes, which JSON text must escape.
  const OrderedJson message = {{"cmd", "scriptFile"},
                               {"deferred", 1},
                               {"arg", {{"path", folder}, {"scriptFile", "sub/t.script"}}}};
  make().wsMessageReceived(message.dump());
  ASSERT_EQ(drive_.calls.size(), 1u);
  EXPECT_EQ(drive_.calls[0].cmd, "script");
  EXPECT_EQ(drive_.calls[0].arg, strct({{"path", folder}, {"script", "put 1\nput \xc3\xa9\nend"}}));
  EXPECT_EQ(reply_texts(),
            std::vector<std::string>{R"({"deferred":1,"vorlanDriveMsgIdent":0,"result":"Output=)"
                                     "\xc3\xa9"
                                     R"(, "})"});
}

TEST_F(DispatcherTest, SessionImageAndActionHooksRunOnTheirPaths) {
  std::vector<std::string> seen;
  Dispatcher dispatcher(
      drive_, "RUN", true,
      DispatchHooks{
          .send = [this](const OrderedJson& r) { replies_.push_back(r); },
          .close = {},
          .session_setup = [&](const OrderedJson& message) { seen.push_back(message["cmd"]); },
          .embed_images =
              [&](DriveResult& result) {
                seen.push_back("images");
                result.dictionary.set("Output", "s/a_0.png");
                return OrderedJson{{"a.png", {{"uniquePath", "s/a_0.png"}}}};
              },
          .run_action =
              [&](const OrderedJson& message) {
                seen.push_back(message["action"]);
                return OrderedJson{{"result", "success"}};
              }});
  drive_.answer = typical_result();
  dispatcher.wsMessageReceived(R"({"cmd":"StartSession","arg":"/suite"})");
  dispatcher.wsMessageReceived(R"({"cmd":"script","arg":{"script":"x"}})");  // no images here
  dispatcher.wsMessageReceived(
      R"({"action":"delFile","arg":{"path":"/x"},"vorlanDriveMsgIdent":1})");
  EXPECT_EQ(seen, (std::vector<std::string>{"StartSession", "images", "delFile"}));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0]["images"].dump(), R"({"a.png":{"uniquePath":"s/a_0.png"}})");
  EXPECT_EQ(
      utils::base64_decode_lenient(replies_[0]["msg"].get<std::string>()),
      R"({"Output": "s/a_0.png", "Result": {"Status": "Success", "RunDate": "20240102T03:04:05"}})");
  EXPECT_EQ(replies_[2].dump(), R"({"msg":{"result":"success"},"vorlanDriveMsgIdent":1})");
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(DispatcherTest, MessagesNestedPastTheLimitAreRefusedBeforeParsing) {
  const std::size_t limit = utils::kMaxJsonNesting;
  // A deferred value nested `levels` deep inside the message object.
  auto deferred_nested = [](std::size_t levels) {
    return R"({"action":"nope","vorlanDriveMsgIdent":1,"deferred":)" + repeated("[", levels) +
           repeated("]", levels) + "}";
  };
  const struct {
    const char* name;
    std::string message;
    bool served;
  } cases[] = {
      {"arrays 100000 deep", repeated("[", 100000) + repeated("]", 100000), false},
      {"objects 100000 deep", repeated(R"({"a":)", 100000) + "1" + repeated("}", 100000), false},
      {"one level past the limit", deferred_nested(limit), false},
      {"at the limit", deferred_nested(limit - 1), true},
      {"brackets inside a text",
       R"({"cmd":"execute","arg":")" + repeated("[{", 100000) + R"(","vorlanDriveMsgIdent":1})",
       true},
  };
  Dispatcher dispatcher = make();
  drive_.answer = typical_result();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    if (!c.served) {
      EXPECT_THROW(dispatcher.wsMessageReceived(c.message), DispatchError);
      EXPECT_TRUE(replies_.empty());
      continue;
    }
    dispatcher.wsMessageReceived(c.message);
    ASSERT_EQ(replies_.size(), 1u);
    // What the link writes: a reply never nests deeper than the message it answers.
    EXPECT_NO_THROW(utils::wire_text(replies_[0]));
  }
  EXPECT_EQ(drive_.calls.size(), 1u);  // only the text with brackets reached the tool
}

TEST_F(DispatcherTest, NumericIdentifiersAreEchoedAsTheirExactText) {
  drive_.answer = typical_result();
  Dispatcher dispatcher = make();
  for (const std::string number :
       {"18446744073709551616", "1e-400", "-0", "-0.0", "1E2", "1.50", "7", "1.0",
        "18446744073709551615", "-9223372036854775808", "123456789012345678901234567890.5e-3"}) {
    SCOPED_TRACE(number);
    replies_.clear();
    dispatcher.wsMessageReceived(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":)" + number +
                                 "}");
    dispatcher.wsMessageReceived(R"({"action":"a","deferred":1,"vorlanDriveMsg\u0049dent":)" +
                                 number + "}");
    ASSERT_EQ(replies_.size(), 2u);
    for (const auto& reply : replies_) {
      EXPECT_NE(utils::compact_text(reply).find("\"vorlanDriveMsgIdent\": " + number + ","),
                std::string::npos)
          << utils::compact_text(reply);
    }
  }
}

TEST_F(DispatcherTest, ReplyTooLargeForAFrameBecomesTheFailureResult) {
  constexpr std::size_t kFrameLimit = 2000;  // stands in for kMaxFrameBytes
  std::vector<std::string> refusals;
  std::string big_result = std::string(3000, 'r');
  Dispatcher dispatcher(
      drive_, "DESIGN", true,
      DispatchHooks{.send =
                        [&](const OrderedJson& reply) {
                          const std::size_t size = utils::compact_text(reply).size();
                          if (size > kFrameLimit) {
                            refusals.push_back("reply of " + std::to_string(size) + " bytes");
                            throw FrameTooLargeError(refusals.back());
                          }
                          replies_.push_back(reply);
                        },
                    .close = {},
                    .session_setup = {},
                    .embed_images = {},
                    .run_action = [&](const OrderedJson&) { return OrderedJson(big_result); }});
  DriveResult big = typical_result();
  big.text = std::string(3000, 't');
  big.dictionary.set("Output", std::string(3000, 'o'));
  drive_.answer = big;

  auto failure_of = [&](const OrderedJson& reply, const char* key) {
    const OrderedJson decoded =
        OrderedJson::parse(utils::base64_decode_lenient(reply[key].get<std::string>()));
    EXPECT_EQ(decoded["Result"]["Status"], "Failure");
    return decoded["Output"].get<std::string>();
  };
  dispatcher.wsMessageReceived(R"({"cmd":"script","arg":{"script":"x"},"vorlanDriveMsgIdent":1})");
  dispatcher.wsMessageReceived(R"({"cmd":"execute","arg":"x","vorlanDriveMsgIdent":2})");
  // Even the failure result does not fit: the message fails.
  EXPECT_THROW(dispatcher.wsMessageReceived(
                   R"({"cmd":"script","arg":{"script":"x"},"vorlanDriveMsgIdent":3,"deferred":")" +
                   std::string(3000, 'd') + "\"}"),
               FrameTooLargeError);
  ASSERT_EQ(replies_.size(), 2u);
  ASSERT_EQ(refusals.size(), 4u);  // the third message: its reply, then its failure result
  EXPECT_EQ(failure_of(replies_[0], "result"), refusals[0]);
  EXPECT_EQ(replies_[0]["vorlanDriveMsgIdent"], 1);
  EXPECT_EQ(failure_of(replies_[1], "msg"), refusals[1]);
  EXPECT_EQ(replies_[1]["images"], OrderedJson::object());
  EXPECT_EQ(replies_[1]["vorlanDriveMsgIdent"], 2);

  EXPECT_THROW(dispatcher.wsMessageReceived(R"({"action":"readFile","vorlanDriveMsgIdent":4})"),
               FrameTooLargeError);
  EXPECT_EQ(replies_.size(), 2u);

  // The next message is served as usual.
  drive_.answer = typical_result();
  big_result = "small";
  dispatcher.wsMessageReceived(R"({"action":"readFile","vorlanDriveMsgIdent":5})");
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[2].dump(), R"({"msg":"small","vorlanDriveMsgIdent":5})");
}

TEST(ResultEncoding, DateCleanUpReachesNestedDictionariesOnly) {
  XmlRpcValue dict =
      strct({{"RunDate", XmlRpcValue::DateTime{"20240101T00:00:00"}},
             {"Result",
              strct({{"Inner", strct({{"RunDate", XmlRpcValue::DateTime{"20240202T02:02:02"}}})},
                     {"RunDate", "already text"}})},
             {"List", XmlRpcValue(XmlRpcValue::Array{strct({{"RunDate", 5}})})}});
  cleanDictForJSON(dict);
  EXPECT_EQ(dict.at("RunDate"), XmlRpcValue("20240101T00:00:00"));
  EXPECT_EQ(dict.at("Result").at("Inner").at("RunDate"), XmlRpcValue("20240202T02:02:02"));
  EXPECT_EQ(dict.at("Result").at("RunDate"), XmlRpcValue("already text"));
  EXPECT_EQ(dict.at("List").as_array()[0].at("RunDate"), XmlRpcValue(5));  // lists are not walked
}

TEST(ResultEncoding, CompactAsciiJsonInUrlSafeBase64) {
  // "é" and a character beyond 16 bits become \u escapes; "?>" bytes give "-" / "_" in base64.
  const XmlRpcValue dict = strct({{"Output", "\xc3\xa9 \xf0\x9f\x98\x80 >?>?>?"},
                                  {"Result", strct({{"n", 1}, {"f", 0.5}, {"b", false}})}});
  const std::string encoded = encode_result_dictionary(dict);
  EXPECT_EQ(
      utils::base64_decode_lenient(encoded),
      R"({"Output": "\u00e9 \ud83d\ude00 >?>?>?", "Result": {"n": 1, "f": 0.5, "b": false}})");
  EXPECT_EQ(encoded.find_first_of("+/"), std::string::npos);
  EXPECT_NE(encoded.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(encoded.size() % 4, 0u);
}

}  // namespace
}  // namespace agent
