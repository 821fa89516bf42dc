// Logging set-up of the agent: the line layout (a spdlog pattern with two custom fields), the log
// file's place and the level. setup_logging is called once, at start-up on the main thread, before
// other threads exist; the formatter it installs is safe from any thread.
#pragma once

#include <spdlog/details/os.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/paths.h"

namespace agent {

// Date and time with milliseconds, [thread name, 12][level, 5][logger] source path, message.
// %N and %K are this module's fields for the fixed-width thread name and level name.
inline constexpr const char* kLogLineFormat = "%Y-%m-%d %H:%M:%S,%e [%N][%K][%n] %g %v";

// The log cannot be set up: an unknown level name, or a log file that cannot be created.
class LogSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The level of a level name: DEBUG, INFO, WARNING, ERROR, CRITICAL, WARN, FATAL, NOTSET (upper
// case, matched exactly). Throws LogSetupError naming the value for anything else.
spdlog::level::level_enum parse_log_level(const std::string& name);

// What ends each line of the log file, on every platform: a message's own line breaks are "\n",
// so the file's lines end alike and the file is the same bytes wherever it was written. (spdlog's
// default is the platform's, "\r\n" on Windows.) The standard error stream keeps the platform's
// line end, as a console there expects.
inline constexpr const char* kLogFileLineEnd = "\n";

// A formatter for `format` that knows the %N and %K fields and ends each record with `line_end`.
std::unique_ptr<spdlog::formatter> make_line_formatter(
    const std::string& format, std::string line_end = spdlog::details::os::default_eol);

// AGENT_LOG_FILE when set, else log_YYYYmmdd_HHMMSS.txt (local time `now`) in the per-user log
// directory of the application "agent" by "vorlan".
std::string log_file_path(const platform::Environment& env,
                          std::chrono::system_clock::time_point now);

// Checks the level, creates the log file's folder, and sends every logger's lines to the standard
// error stream and to the log file (appended, each line ending in kLogFileLineEnd) at that level.
// Nothing is created when the level is unknown. Returns the log file's path. Throws LogSetupError.
std::string setup_logging(const std::string& level, const std::string& format,
                          const platform::Environment& env);

}  // namespace agent
