// Named loggers over one shared set of outputs, thread names for the log lines, and the text of
// error details. Loggers are synchronous and thread-safe; `install_outputs` is meant for start-up,
// before other threads exist.
//
// Log through the SPDLOG_LOGGER_* macros (SPDLOG_ACTIVE_LEVEL is TRACE, so the source path is
// filled in), e.g. SPDLOG_LOGGER_INFO(utils::log::root(), "Connecting {}", name).
#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace utils::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The agent's own logger, "root".
const Logger& root();
// The logger of that name ("vlf", "versioned-asset-manager", "vorlan.iam.auth.authenticator",
// ...), created on first use with the shared outputs and level. Safe from any thread.
Logger get(const std::string& name);

// Replaces the outputs and the level of every logger, present and future. Before the first call
// the only output is the standard error stream, message text only, at WARNING and above.
void install_outputs(std::vector<spdlog::sink_ptr> outputs, spdlog::level::level_enum level);

// Thread names shown in the log lines ("MainThread", "Thread-N"). Each thread sets its own.
void set_thread_name(std::string name);
const std::string& thread_name();
// "Thread-" + a running number from 1, counting the threads named this way in creation order.
std::string next_thread_name();

// The longest piece of outside data (a frame, a tool's answer, a command or action name, a path,
// an error text quoting any of them) that one log line shows. Enough to recognise it; the whole
// can be hundreds of MiB and would be written twice (log file and standard error) and held while
// the line is formatted.
inline constexpr std::size_t kMaxLoggedBytes = 4096;

// `text` when it is at most `limit` bytes; else its start (cut before `limit` at a UTF-8
// character boundary) followed by a note of how many bytes were left out.
std::string cut(std::string_view text, std::size_t limit = kMaxLoggedBytes);
// `shown`, the start of a text of `full_size` bytes, with the same note when bytes are missing.
std::string with_cut_note(std::string shown, std::size_t full_size);

// The kind name of an exception (the class name without namespaces), e.g.
// "TokenValidationException".
std::string exception_kind(const std::exception& error);
// The lines that follow a line logged with error details: "<kind>: <message>" for the error and
// for each nested cause, each message cut to kMaxLoggedBytes (messages quote outside data). Never
// empty.
std::string error_details(const std::exception& error);
// The same for whatever exception is in flight (use inside catch (...)).
std::string current_error_details();

}  // namespace utils::log
