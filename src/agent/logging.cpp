#include "agent/logging.h"

#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/local_time.h"
#include "platform/private_files.h"
#include "platform/terminal.h"
#include "utils/log.h"
#include "utils/path_text.h"
#include "utils/py_repr.h"

namespace agent {
namespace {

// Appends `text` cut or padded with blanks to exactly `width` bytes.
void append_fixed(std::string_view text, std::size_t width, spdlog::memory_buf_t& dest) {
  const std::string_view cut = text.substr(0, std::min(text.size(), width));
  dest.append(cut.data(), cut.data() + cut.size());
  for (std::size_t i = cut.size(); i < width; ++i) dest.push_back(' ');
}

class ThreadNameField : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    append_fixed(utils::log::thread_name(), 12, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameField>();
  }
};

class LevelNameField : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    append_fixed(level_name(msg.level), 5, dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameField>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "NOTSET";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::critical:
        return "CRITICAL";
      default:
        return "";
    }
  }
};

// A message at least this long (a script's whole output, logged at INFO) is written around, not
// copied into, its formatted line: the output can be hundreds of MiB and is held by its caller
// already. Shorter lines are formatted whole, in one write.
constexpr std::size_t kLargeMessageBytes = 64 * 1024;

// What `formatter` writes before and after the message of `msg`, found by formatting the line with
// two stand-in messages of different lengths. Nothing when the pattern pads, cuts or repeats the
// message (or has none): such lines are formatted whole.
std::optional<std::pair<std::string, std::string>> around_message(
    spdlog::formatter& formatter, const spdlog::details::log_msg& msg) {
  static constexpr std::string_view kShort = "\x1e<message>\x1e";
  static constexpr std::string_view kLong = "\x1e<message of another length>\x1e";
  spdlog::details::log_msg probe = msg;
  spdlog::memory_buf_t with_short;
  probe.payload = kShort;
  formatter.format(probe, with_short);
  spdlog::memory_buf_t with_long;
  probe.payload = kLong;
  formatter.format(probe, with_long);
  const std::string_view a(with_short.data(), with_short.size());
  const std::string_view b(with_long.data(), with_long.size());
  const std::size_t at = a.find(kShort);
  if (at == std::string_view::npos || a.rfind(kShort) != at) return std::nullopt;
  const std::string_view before = a.substr(0, at);
  const std::string_view after = a.substr(at + kShort.size());
  if (b.size() != before.size() + kLong.size() + after.size() || !b.starts_with(before) ||
      b.substr(before.size(), kLong.size()) != kLong || !b.ends_with(after)) {
    return std::nullopt;
  }
  return std::pair{std::string(before), std::string(after)};
}

// Writes the formatted line of `msg` through `write` (which takes the line's pieces in order).
template <typename Write>
void write_line(spdlog::formatter& formatter, const spdlog::details::log_msg& msg, Write write) {
  if (msg.payload.size() >= kLargeMessageBytes) {
    if (const auto around = around_message(formatter, msg)) {
      const std::string_view pieces[] = {
          around->first, std::string_view(msg.payload.data(), msg.payload.size()), around->second};
      return write(std::span<const std::string_view>(pieces));
    }
  }
  spdlog::memory_buf_t line;
  formatter.format(msg, line);
  const std::string_view pieces[] = {std::string_view(line.data(), line.size())};
  write(std::span<const std::string_view>(pieces));
}

// The log file, appended to. spdlog's own file sink opens its file without close-on-exec (the
// shared library is built so), which would hand the log file to the test tool; this one opens it
// through platform::open_for_append. Thread-safe through base_sink's mutex.
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::string& path) : file_(platform::open_for_append(path)) {
    if (file_ == nullptr) {
      throw LogSetupError("Cannot open the log file " + utils::py_repr(path) + ": " +
                          std::strerror(errno));
    }
  }
  ~AppendFileSink() override { std::fclose(file_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    write_line(*formatter_, msg, [this](std::span<const std::string_view> pieces) {
      for (const std::string_view piece : pieces) {
        std::fwrite(piece.data(), 1, piece.size(), file_);
      }
    });
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

// The standard error stream, flushed after every line as a console expects. Thread-safe through
// base_sink's mutex.
class StandardErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    write_line(*formatter_, msg, platform::write_standard_error);
  }
  void flush_() override {}
};

}  // namespace

spdlog::level::level_enum parse_log_level(const std::string& name) {
  static const std::pair<const char*, spdlog::level::level_enum> kLevels[] = {
      {"DEBUG", spdlog::level::debug},    {"INFO", spdlog::level::info},
      {"WARNING", spdlog::level::warn},   {"WARN", spdlog::level::warn},
      {"ERROR", spdlog::level::err},      {"CRITICAL", spdlog::level::critical},
      {"FATAL", spdlog::level::critical}, {"NOTSET", spdlog::level::trace},
  };
  for (const auto& [text, level] : kLevels) {
    if (name == text) return level;
  }
  throw LogSetupError("Unknown level: " + utils::py_repr(name));
}

std::unique_ptr<spdlog::formatter> make_line_formatter(const std::string& format,
                                                       std::string line_end) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                               std::move(line_end));
  formatter->add_flag<ThreadNameField>('N').add_flag<LevelNameField>('K').set_pattern(format);
  return formatter;
}

std::string log_file_path(const platform::Environment& env,
                          std::chrono::system_clock::time_point now) {
  if (auto file = platform::env_value(env, "AGENT_LOG_FILE")) return *file;
  const std::tm local = platform::local_time(std::chrono::system_clock::to_time_t(now));
  const std::filesystem::path folder =
      utils::path_text::to_path(platform::user_log_dir("agent", "vorlan", env));
  return utils::path_text::to_text(folder / fmt::format("log_{:%Y%m%d_%H%M%S}.txt", local));
}

std::string setup_logging(const std::string& level, const std::string& format,
                          const platform::Environment& env) {
  const spdlog::level::level_enum threshold = parse_log_level(level);
  const std::string path = log_file_path(env, std::chrono::system_clock::now());

  const std::filesystem::path folder = utils::path_text::to_path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      throw LogSetupError("Cannot create the log folder " +
                          utils::py_repr(utils::path_text::to_text(folder)) + ": " + ec.message());
    }
  }
  auto console = std::make_shared<StandardErrorSink>();
  console->set_formatter(make_line_formatter(format));
  auto file = std::make_shared<AppendFileSink>(path);
  file->set_formatter(make_line_formatter(format, kLogFileLineEnd));
  utils::log::install_outputs({std::move(console), std::move(file)}, threshold);
  return path;
}

}  // namespace agent
