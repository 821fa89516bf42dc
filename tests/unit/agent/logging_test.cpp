#include "agent/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os_faults.h"
#include "temp_folder.h"
#include "utils/log.h"
#include "utils/py_repr.h"

namespace agent {
namespace {

// What ends a log record on the standard error stream: the platform's line end (CR LF on
// Windows). The log file ends every line in LF everywhere.
const std::string kEol = spdlog::details::os::default_eol;

// Whether `line` begins with the "YYYY-MM-DD hh:mm:ss,mmm " time stamp.
bool starts_with_time_stamp(const std::string& line) {
  const std::string shape = "0000-00-00 00:00:00,000 ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { utils::log::install_outputs({}, spdlog::level::warn); }
  // Routes every logger to a string through the agent's line layout.
  std::ostringstream& capture(spdlog::level::level_enum level) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_formatter(make_line_formatter(kLogLineFormat));
    utils::log::install_outputs({sink}, level);
    return out_;
  }
  test_support::TempFolder dir_;
  std::ostringstream out_;
};

TEST_F(LoggingTest, LineLayoutPadsAndCutsThreadAndLevel) {
  auto& out = capture(spdlog::level::debug);
  utils::log::set_thread_name("MainThread");
  SPDLOG_LOGGER_WARN(utils::log::root(), "first {}", 1);
  std::thread([] {
    utils::log::set_thread_name("AVeryLongThreadName");
    SPDLOG_LOGGER_DEBUG(utils::log::get("vorlan.iam.auth.authenticator"), "second");
    SPDLOG_LOGGER_CRITICAL(utils::log::get("vlf"), "third\ndetails");
  }).join();
  SPDLOG_LOGGER_INFO(utils::log::root(), "fourth");
  // The source path is relative to the repository root, not the build machine's folder.
  const std::string source = " tests/unit/agent/logging_test.cpp ";
  const std::vector<std::string> expected = {
      "[MainThread  ][WARNI][root]" + source + "first 1",
      "[AVeryLongThr][DEBUG][vorlan.iam.auth.authenticator]" + source + "second",
      "[AVeryLongThr][CRITI][vlf]" + source + "third",
      "details",
      "[MainThread  ][INFO ][root]" + source + "fourth",
  };
  // Each record ends with the platform's line end; the message's own line break stays as it was.
  // getline keeps what comes before the line end's final "\n".
  const std::string eol_rest = kEol.substr(0, kEol.size() - 1);
  std::istringstream lines(out.str());
  std::string line;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << i;
    if (i != 2) {
      ASSERT_TRUE(line.ends_with(eol_rest)) << line;
      line.resize(line.size() - eol_rest.size());
    }
    if (i == 3) {
      EXPECT_EQ(line, expected[i]);
    } else {
      EXPECT_TRUE(starts_with_time_stamp(line)) << line;
      EXPECT_EQ(line.substr(24), expected[i]);
    }
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(LoggingTest, LevelsAreMatchedExactlyAndFilterLines) {
  const std::pair<const char*, spdlog::level::level_enum> known[] = {
      {"DEBUG", spdlog::level::debug},    {"INFO", spdlog::level::info},
      {"WARNING", spdlog::level::warn},   {"WARN", spdlog::level::warn},
      {"ERROR", spdlog::level::err},      {"CRITICAL", spdlog::level::critical},
      {"FATAL", spdlog::level::critical}, {"NOTSET", spdlog::level::trace},
  };
  for (const auto& [name, level] : known) EXPECT_EQ(parse_log_level(name), level) << name;
  for (const char* bad : {"debug", "Info", "", "TRACE", " INFO"}) {
    EXPECT_THROW(parse_log_level(bad), LogSetupError) << bad;
  }
  auto& out = capture(spdlog::level::err);
  SPDLOG_LOGGER_WARN(utils::log::get("vlf"), "dropped");
  SPDLOG_LOGGER_ERROR(utils::log::get("vlf"), "kept");
  EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("dropped")));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("kept"));
}

TEST_F(LoggingTest, LogFileIsNamedAfterTheStartTimeInThePerUserFolder) {
  std::tm local{};
  local.tm_year = 2024 - 1900, local.tm_mon = 0, local.tm_mday = 2;
  local.tm_hour = 3, local.tm_min = 4, local.tm_sec = 5, local.tm_isdst = -1;
  const auto now = std::chrono::system_clock::from_time_t(std::mktime(&local));
#ifdef _WIN32
  // The per-user folder is below the local application data, in Windows' own separators.
  EXPECT_EQ(log_file_path({{"LOCALAPPDATA", "C:\\u\\Local"}, {"HOME", "/h"}}, now),
            "C:\\u\\Local\\vorlan\\agent\\Logs\\log_20240102_030405.txt");
#else
  EXPECT_EQ(log_file_path({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, now),
            "/c/agent/log/log_20240102_030405.txt");
  EXPECT_EQ(log_file_path({{"HOME", "/h"}}, now), "/h/.cache/agent/log/log_20240102_030405.txt");
#endif
  EXPECT_EQ(log_file_path({{"AGENT_LOG_FILE", "~/x.txt"}, {"HOME", "/h"}}, now), "~/x.txt");
}

TEST_F(LoggingTest, SetupCreatesTheFolderAndAppendsToTheFile) {
  const std::string file = dir_.write("a/b/agent.txt", "earlier\n");
  EXPECT_EQ(setup_logging("INFO", kLogLineFormat, {{"AGENT_LOG_FILE", file}}), file);
  SPDLOG_LOGGER_INFO(utils::log::root(), "written");
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "below the level");
  const std::string text = dir_.read("a/b/agent.txt");
  EXPECT_THAT(text, ::testing::StartsWith("earlier\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("][INFO ][root] "));
  EXPECT_THAT(text, ::testing::EndsWith(" written\n"));

  // Programs the agent starts do not get the log file.
  EXPECT_THAT(test_support::close_on_exec_of_file(file), ::testing::ElementsAre(true));

  const auto fresh = dir_.path() / "new" / "deeper" / "agent.txt";
  setup_logging("DEBUG", kLogLineFormat, {{"AGENT_LOG_FILE", fresh.string()}});
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
}

// The log file is the same bytes on every platform: each line ends in LF, a record's end as much
// as a line break inside its message (spdlog would end records in CR LF on Windows, and a file
// then mixes both).
TEST_F(LoggingTest, EveryLineOfTheLogFileEndsInLineFeed) {
  const std::string file = (dir_.path() / "agent.txt").string();
  setup_logging("INFO", kLogLineFormat, {{"AGENT_LOG_FILE", file}});
  SPDLOG_LOGGER_INFO(utils::log::root(), "first\nsecond line");
  SPDLOG_LOGGER_ERROR(utils::log::get("vlf"), "third");
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", std::string(70'000, 'x'));  // written around
  utils::log::install_outputs({}, spdlog::level::warn);                    // closes the file
  const std::string text = dir_.read("agent.txt");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no line end";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith("][INFO ][root] tests/unit/agent/logging_test.cpp first"));
  EXPECT_EQ(lines[1], "second line");
  EXPECT_THAT(lines[2],
              ::testing::EndsWith("][ERROR][vlf] tests/unit/agent/logging_test.cpp third"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(" " + std::string(70'000, 'x')));
}

// A message of a script's size is written around, not copied into, its line: the line must come
// out as the pattern makes it, whatever the pattern does with the message (padding, cutting,
// repeating it or leaving it out).
TEST_F(LoggingTest, LargeMessagesComeOutAsTheirPatternMakesThem) {
  std::string message(70'000, 'x');
  message.replace(0, 12, "first \xc3\xa9 line");
  message.replace(message.size() - 4, 4, "last");
  const std::pair<const char*, std::string> cases[] = {
      {"[%K][%n] %v", "[INFO ][root] " + message + "\n"},
      {"%v", message + "\n"},
      {"%v|%v", message + "|" + message + "\n"},
      {"%-60v!", message + "!\n"},
      {"[%10!v]", "[first \xc3\xa9 l]\n"},
      {"no message", "no message\n"},
  };
  int n = 0;
  for (const auto& [pattern, line] : cases) {
    const std::string name = "large" + std::to_string(n++) + ".txt";
    const std::string file = (dir_.path() / name).string();
    setup_logging("INFO", pattern, {{"AGENT_LOG_FILE", file}});
    SPDLOG_LOGGER_INFO(utils::log::root(), "{}", message);
    utils::log::install_outputs({}, spdlog::level::warn);  // closes the file
    const std::string text = dir_.read(name);
    EXPECT_EQ(text.size(), line.size()) << pattern;
    EXPECT_TRUE(text == line) << pattern;
  }
}

TEST_F(LoggingTest, SetupFailsCleanlyWithoutCreatingAnything) {
  const auto unknown_level = dir_.path() / "never" / "agent.txt";
  try {
    setup_logging("LOUD", kLogLineFormat, {{"AGENT_LOG_FILE", unknown_level.string()}});
    ADD_FAILURE();
  } catch (const LogSetupError& e) {
    EXPECT_STREQ(e.what(), "Unknown level: 'LOUD'");
  }
  EXPECT_FALSE(std::filesystem::exists(unknown_level.parent_path()));

  // A folder that cannot be made (here: below a regular file, which binds root too).
  dir_.write("file", "x");
  const auto blocked = dir_.path() / "file" / "sub" / "agent.txt";
  try {
    setup_logging("INFO", kLogLineFormat, {{"AGENT_LOG_FILE", blocked.string()}});
    ADD_FAILURE();
  } catch (const LogSetupError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create the log folder " +
                                         utils::py_repr(blocked.parent_path().string()) +
                                         ": Not a directory");
  }
}

}  // namespace
}  // namespace agent
