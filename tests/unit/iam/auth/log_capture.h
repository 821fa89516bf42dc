// Captures every log line (all loggers, DEBUG and up, "[logger] [level] message" per line) for
// the life of the object.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "utils/log.h"

namespace iam::auth::testing {

class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("[%n] [%l] %v");
    utils::log::install_outputs({sink}, spdlog::level::debug);
  }
  ~LogCapture() { utils::log::install_outputs({}, spdlog::level::warn); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

}  // namespace iam::auth::testing
