// Every command against the simulated test tool (a real XML-RPC server), and the failure results
// of a tool that is absent, slow, crashing or answering nonsense.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/drive/vorlan_drive_starter.h"
#include "agent/drive/xmlrpc.h"
#include "child_run.h"
#include "drive_test_support.h"

namespace agent::drive {
namespace {

using testing::FakeTool;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::StartsWith;
using Struct = XmlRpcValue::Struct;
using Array = XmlRpcValue::Array;
namespace fs = std::filesystem;

std::unique_ptr<VorlanDriveStarter> drive_on(int port, DriveTimings timings = {},
                                             std::size_t max_answer = kMaxToolAnswerBytes) {
  return std::make_unique<VorlanDriveStarter>(DriveConfig{.drive_exec = "unused",
                                                          .port = port,
                                                          .vlfgui = true,
                                                          .name = "pc",
                                                          .mode = ExecEnum::DESIGN,
                                                          .server = "nuv.local",
                                                          .ssl = false,
                                                          .token = "token",
                                                          .start_vlf = false,
                                                          .timings = timings,
                                                          .max_tool_answer_bytes = max_answer});
}

std::string output_of(const DriveResult& r) { return value_text(r.dictionary.at("Output")); }

class DriveCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tool_ = new FakeTool();
    ASSERT_TRUE(tool_->ready());
  }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
  }
  void SetUp() override {
    suite_ = fs::path(::testing::TempDir()) / ("suite-" + std::to_string(::getpid()));
    fs::create_directories(suite_);
    drive_ = drive_on(tool_->port());
    // Each test starts without a session (a failed command may leave one open on a relative
    // path, where runs would write into the working folder) and with the default hosts and screen.
    drive_->send("EndSession", XmlRpcValue(""));
    drive_->send("execute", XmlRpcValue("hosts sut-1:Connected,sut-2:Ready\nscreen ok"));
    log_ = LogCapture::install();
  }
  void TearDown() override {
    drive_->send("EndSession", XmlRpcValue(""));
    std::error_code ignored;
    fs::remove_all(suite_, ignored);
  }
  // The suite folder, where the tool writes its runs (it shares the test's view of the files).
  XmlRpcValue path_arg(Struct more = {}) {
    more.insert(more.begin(), {"path", suite_.string()});
    return XmlRpcValue(std::move(more));
  }

  static FakeTool* tool_;
  std::shared_ptr<LogCapture> log_;
  fs::path suite_;
  std::unique_ptr<VorlanDriveStarter> drive_;
};
FakeTool* DriveCommands::tool_ = nullptr;

TEST_F(DriveCommands, ExecuteGivesTheDictionaryAndItsFilteredText) {
  const DriveResult r = drive_->send("execute", XmlRpcValue("put hello\nlog <b>x</b>"));
  const auto& dict = r.dictionary;
  EXPECT_EQ(value_text(dict.at("Output")), ">>> put hello\nhello\n>>> log <b>x</b>\nLog <b>x</b>");
  const auto& result = dict.at("Result");
  EXPECT_TRUE(result.at("RunDate").is_datetime());
  EXPECT_THAT(value_text(r.text),
              StartsWith("Output=hello\nLog bx/b, Result=Status=Success, Errors=0, Successes=1, "
                         "LogFile="));
  EXPECT_THAT(value_text(r.text),
              HasSubstr(", RunDate=" + result.at("RunDate").as_datetime().text + ", "));
  EXPECT_TRUE(log_->contains("root|info|Executing on VLF: execute(put hello\nlog <b>x</b>)"));
  EXPECT_TRUE(log_->contains("root|debug|Sending execute command to VLF:\n<?xml"));
  EXPECT_TRUE(log_->contains("root|debug|Received from VLF:\n<?xml"));
  EXPECT_TRUE(log_->contains("root|info|>>> put hello\nhello"));  // the Output line
}

TEST_F(DriveCommands, ScriptRunsInTheSuiteSessionAndWritesBelowItsResults) {
  const DriveResult r = drive_->send(
      "script", path_arg({{"script", "image capturescreen shot.png\nfail <it> broke"}}));
  const auto& result = r.dictionary.at("Result");
  EXPECT_EQ(value_text(result.at("Status")), "Failure");
  const fs::path log_file = value_text(result.at("LogFile"));
  EXPECT_EQ(log_file.parent_path().parent_path().parent_path(), suite_ / "Results");
  EXPECT_TRUE(fs::exists(log_file.parent_path() / "shot.png"));
  EXPECT_THAT(value_text(r.text), StartsWith("Output=capturescreen  shot.png\nFAILURE it broke, "));
  EXPECT_EQ(log_->count("Sending EndSession command"), 2u);  // closed before and after
}

TEST_F(DriveCommands, ExecuteWithTimeoutAndUpdatePassTheDefaultTimeout) {
  const DriveResult run =
      drive_->send("ExecuteWithTimeout", XmlRpcValue(XmlRpcValue::Bytes{"put from bytes"}));
  EXPECT_EQ(output_of(run), ">>> put from bytes\nfrom bytes");
  EXPECT_TRUE(log_->contains("<int>10</int>"));
  const DriveResult update = drive_->send("Update", XmlRpcValue("ignored"));
  EXPECT_EQ(output_of(update), "Update with timeout 10");
  EXPECT_THAT(value_text(update.text), StartsWith("Output=Update with timeout 10, Result="));
}

TEST_F(DriveCommands, SessionsTakeNormalisedExistingPathsOnly) {
  fs::create_directories(suite_ / "sub");
  const std::string windows_style = suite_.string() + "\\sub\\.\\\\";
  const DriveResult started = drive_->send("StartSession", XmlRpcValue(windows_style));
  EXPECT_EQ(started.text, XmlRpcValue("Session started " + (suite_ / "sub").string()));
  EXPECT_EQ(started.dictionary, XmlRpcValue::empty_struct());

  const DriveResult missing = drive_->send("StartSession", XmlRpcValue("/no/such//suite/"));
  // The path in the platform's normal form (with backslashes on Windows).
  EXPECT_EQ(output_of(missing), "Unable to StartSession: path " +
                                    fs::path("/no/such/suite").make_preferred().string() +
                                    " does not exist");
  EXPECT_EQ(log_->count("Call to VLF failed"), 1u);

  const DriveResult ended = drive_->send("EndSession", XmlRpcValue(7));
  EXPECT_EQ(ended.text, XmlRpcValue("Session ended"));
  EXPECT_EQ(ended.dictionary, XmlRpcValue::empty_struct());
}

TEST_F(DriveCommands, CaptureImageNamesTheImageWithAUuidWhenNoNameIsGiven) {
  const DriveResult r = drive_->send("CaptureImage", path_arg({{"extra", 1}}));
  const std::string output = output_of(r);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      output, m,
      std::regex("Image captured ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                 "[0-9a-f]{12}\\.png)\\.")))
      << output;
  const fs::path saved = suite_ / "Results" / "captures" / m[1].str();
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(r.text, XmlRpcValue(saved.string()));
  EXPECT_EQ(r.dictionary.at("Result"), r.text);
  EXPECT_TRUE(
      log_->contains("Sending execute command to VLF:\n<?xml version='1.0'?>\n<methodCall>\n"
                     "<methodName>execute</methodName>\n<params>\n<param>\n<value><string>"
                     "connect \"sut-1\"</string>"));
  EXPECT_FALSE(log_->contains("root|info|Image captured"));  // Output not logged on this path

  const DriveResult named = drive_->send("CaptureImage", path_arg({{"imageName", "mine.png"}}));
  EXPECT_EQ(output_of(named), "Image captured mine.png.");
  EXPECT_TRUE(fs::exists(suite_ / "Results" / "captures" / "mine.png"));
}

TEST_F(DriveCommands, GetScreenBuildsTheScreenMapFromTheToolsPixels) {
  const DriveResult r = drive_->send("GetScreen", path_arg());
  EXPECT_EQ(output_of(r), "SUT sut-1 screen captured.");
  const auto& screen = r.dictionary.at("Result");
  std::string pattern;
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      pattern += {static_cast<char>((x * 30) & 255), static_cast<char>((y * 40) & 255),
                  static_cast<char>(200)};
    }
  }
  EXPECT_EQ(screen, XmlRpcValue(Struct{{"sutName", "sut-1"},
                                       {"data", XmlRpcValue::Bytes{pattern}},
                                       {"width", 8},
                                       {"height", 6}}));
  EXPECT_TRUE(r.text.is_array());
  EXPECT_TRUE(log_->contains("root|debug|Hosts=sut-1"));
}

TEST_F(DriveCommands, GetScreenOfAnotherShapeGivesTheCaptureError) {
  for (const char* kind : {"empty", "nodata"}) {
    drive_->send("execute", XmlRpcValue(std::string("screen ") + kind));
    const DriveResult r = drive_->send("GetScreen", path_arg());
    EXPECT_EQ(output_of(r), "Error capturing image");
    EXPECT_EQ(r.dictionary.at("Result"),
              XmlRpcValue(Struct{{"sutName", "sut-1"}, {"data", ""}, {"width", 0}, {"height", 0}}));
  }
  EXPECT_EQ(log_->count("root|error|Error receiving data: "), 2u);
}

TEST_F(DriveCommands, HostSelectionGoesOnOnlyWithExactlyOneConnectedHost) {
  struct Case {
    const char* hosts;
    bool goes_on;
  };
  const Case cases[] = {
      {"a:Connected", true},
      {"a:Ready,b:Connected,c:connected", true},
      {"-", false},
      {"a:Connected,b:Connected", false},
      {"a:Connected ,b:Offline", false},  // "Connected " is not exactly "Connected"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts);
    drive_->send("execute", XmlRpcValue(std::string("hosts ") + c.hosts));
    for (const char* cmd : {"CaptureImage", "GetScreen"}) {
      const std::size_t ends_before = log_->count("Sending EndSession command");
      const DriveResult r = drive_->send(cmd, path_arg({{"imageName", "h.png"}}));
      EXPECT_EQ(r.dictionary.contains("Output"), c.goes_on) << cmd;
      if (!c.goes_on) {
        EXPECT_EQ(r.text, XmlRpcValue(""));
        EXPECT_EQ(r.dictionary, XmlRpcValue::empty_struct());
      }
      // forceCloseSession first, then the session is ended on either path.
      EXPECT_EQ(log_->count("Sending EndSession command") - ends_before, 2u) << cmd;
    }
  }
}

TEST_F(DriveCommands, FailuresComeBackAsTheFailureResult) {
  struct Case {
    const char* cmd;
    XmlRpcValue arg;
    const char* output;
  };
  const Case cases[] = {
      {"execute", XmlRpcValue("fault 4 <bad> thing"), "Fault 4: 'bad thing'"},
      {"execute", XmlRpcValue("nonsense"), "Fault 2: 'syntax unknown command nonsense'"},
      {"execute", XmlRpcValue("answer array"), "expected struct but found array"},
      {"execute", XmlRpcValue("answer notxml"), "malformed XML-RPC response"},
      {"execute", XmlRpcValue("answer wrongroot"), "root element methodCall"},
      {"execute", XmlRpcValue("answer noname"), "struct member without a name"},
      {"execute", XmlRpcValue("answer unknowntype"), "unknown XML-RPC type float"},
      {"execute", XmlRpcValue("answer badbase64"), "bad base64 value"},
      {"execute", XmlRpcValue("answer badutf8"), "invalid UTF-8 in response"},
      {"execute", XmlRpcValue("answer status500"), "ProtocolError for 127.0.0.1:"},
      {"execute", XmlRpcValue(), "cannot marshal None unless allow_none is enabled"},
      {"script", XmlRpcValue(Struct{{"path", suite_.string()}}), "'script'"},
      {"CaptureImage", XmlRpcValue(Struct{{"imageName", "a.png"}}), "'path'"},
      {"StartSession", XmlRpcValue(Struct{}), "expected string but found struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const DriveResult r = drive_->send(c.cmd, c.arg);
    EXPECT_THAT(output_of(r), HasSubstr(c.output));
    EXPECT_THAT(value_text(r.text),
                StartsWith("Status=Failure, Errors=1.0, Successes=0.0, faultString="));
  }
  EXPECT_TRUE(log_->contains("root|error|XMLRPC Fault error:\n<?xml"));
  EXPECT_TRUE(log_->contains("root|error|Unknown error occured sending xmlrpc:\n"));
  // A nil argument fails while the call is built: nothing sent, logged once.
  EXPECT_FALSE(log_->contains("<nil/>"));
}

TEST_F(DriveCommands, HugeOutputIsCarriedWhole) {
  const DriveResult r = drive_->send("execute", XmlRpcValue("bigoutput 5000000"));
  EXPECT_EQ(r.dictionary.at("Output").size(),
            std::string(">>> bigoutput 5000000\n").size() + 5000000);
}

// An answer over the size limit is refused while it arrives (here with a small limit): the command
// gets the failure result naming the limit, an ERROR line says what was too large, and the next
// command is served on the same connection.
TEST_F(DriveCommands, AnswersOverTheSizeLimitGiveTheFailureResult) {
  auto drive = drive_on(tool_->port(), {}, 64 * 1024);
  const DriveResult refused = drive->send("execute", XmlRpcValue("bigoutput 1000000"));
  EXPECT_EQ(output_of(refused), "answer of the test tool is larger than 65536 bytes");
  EXPECT_EQ(refused.dictionary.at("Result").at("Status"), XmlRpcValue("Failure"));
  EXPECT_TRUE(log_->contains(
      "root|error|Refused the answer of VLF to execute: answer of the test tool is larger than "
      "65536 bytes"));
  EXPECT_EQ(output_of(drive->send("execute", XmlRpcValue("put next"))), ">>> put next\nnext");
}

TEST_F(DriveCommands, UnknownCommandGivesAnEmptyPair) {
  const DriveResult r = drive_->send("Dance", XmlRpcValue("x"));
  EXPECT_EQ(r.text, XmlRpcValue(""));
  EXPECT_EQ(r.dictionary, XmlRpcValue::empty_struct());
  EXPECT_TRUE(log_->contains("root|error|Command Dance not recognised"));
}

TEST(DriveTransport, AbsentSlowAndCrashingToolsGiveTheirTexts) {
  auto log = LogCapture::install();
  {
    auto drive = drive_on(testing::free_port());
    for (const char* cmd : {"execute", "Update", "EndSession"}) {
      const DriveResult r = drive->send(cmd, XmlRpcValue("put x"));
      EXPECT_EQ(output_of(r), "Failed to establish XMLRPC communication with Vorlan Functional");
    }
    EXPECT_TRUE(log->contains("root|error|Failed to connect to VLF:\n"));
  }
  {
    FakeTool tool;
    ASSERT_TRUE(tool.ready());
    DriveTimings timings;
    timings.xmlrpc_timeout = std::chrono::milliseconds(300);
    auto drive = drive_on(tool.port(), timings);
    // The read time-out counts whole seconds from when the request's bytes stop counting as
    // recent traffic, a few seconds at the shortest; the tool's answer would come much later.
    EXPECT_EQ(output_of(drive->send("execute", XmlRpcValue("sleep 60"))), "timed out");
    // The tool answers again once it is done; the client works on after a time-out.
    EXPECT_EQ(output_of(drive->send("execute", XmlRpcValue("put again"))), ">>> put again\nagain");
    EXPECT_EQ(output_of(drive->send("execute", XmlRpcValue("crash"))),
              "XMLRPC communication with Vorlan Functional timed out");
    EXPECT_TRUE(log->contains("root|error|XMLRPC Connection timed out:\n"));
  }
}

// A proxy set for the agent's other connections is not used for the local tool. libcurl reads
// http_proxy from the live environment, so the drive runs in a child that has one set.
TEST(DriveTransport, TheToolIsReachedDirectlyWhateverHttpProxySays) {
  if (test_support::child_case()) {
    FakeTool tool;
    ASSERT_TRUE(tool.ready());
    auto drive = drive_on(tool.port());
    EXPECT_EQ(output_of(drive->send("execute", XmlRpcValue("put direct"))),
              ">>> put direct\ndirect");
    return;
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testing::free_port());
  const auto run = test_support::run_in_child("direct", {{"http_proxy", proxy}},
                                              {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  EXPECT_EQ(run.status, 0) << run.output;
}

// The tool's environment is the one the agent was started with (DriveConfig::environment), never
// the live one: less the agent's own CA bundle, with the tool's credentials replacing any that
// were set.
TEST(DriveEnvironment, IsTheStartUpEnvironmentWithTheToolsCredentials) {
  DriveConfig config{.drive_exec = "unused",
                     .start_vlf = false,
                     .vlf_client_id = "vlf-id",
                     .vlf_client_secret = "vlf-secret",
                     .environment = {{"NUV_DRIVE_TEST_GIVEN", "a=b"},
                                     {"NUV_VLF_CLIENT_ID", "inherited-id"},
                                     {"NUV_VLF_CLIENT_SECRET", "inherited"},
                                     {"nuv_vlf_client_secret", "lower"},
                                     {"SSL_CERT_FILE", "/users/own.pem"}}};
  const auto env = VorlanDriveStarter(config).child_environment();
  std::vector<std::string> expected = {"NUV_DRIVE_TEST_GIVEN=a=b", "SSL_CERT_FILE=/users/own.pem"};
#ifndef _WIN32
  expected.push_back("nuv_vlf_client_secret=lower");  // case matters here: another variable
#endif
  expected.insert(expected.end(), {"NUV_VLF_CLIENT_ID=vlf-id", "NUV_VLF_CLIENT_SECRET=vlf-secret"});
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace agent::drive
