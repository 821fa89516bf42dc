// Helpers of the drive's tests that run the simulated test tool: a free port, the tool started on
// it, a log capture, and polling with a deadline. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/process.h"
#include "python_peer.h"
#include "utils/log.h"

namespace agent::drive::testing {

// The simulated test tool the drive starts. Windows starts no script by its #! line, and under
// Wine a Linux Python could neither be waited for nor use the Windows paths the agent hands it, so
// there the tool is the native stand-in (tools/sim/drive_standin), which takes the same options.
#ifdef _WIN32
inline const std::string kFakeVlf =
    std::filesystem::path(NUV_BINARY_DIR "/nuv-drive-standin.exe").make_preferred().string();
#else
inline const std::string kFakeVlf = std::string(NUV_SOURCE_DIR) + "/tools/sim/fake_vlf.py";
#endif

using test_support::free_port;
using test_support::port_accepts;

// Polls `condition` until it holds or `limit` has passed; true when it held.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every log record as "logger|level|message", from all threads.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto sink = std::make_shared<LogCapture>();
    utils::log::install_outputs({sink}, spdlog::level::debug);
    return sink;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + "|" +
                     std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // guarded by the sink's mutex_
};

// The simulated tool, started by the test itself on a free port and ended at the end: the
// Python script under a lease (python_peer.h) on POSIX, the native stand-in on Windows.
class FakeTool {
 public:
  explicit FakeTool(std::vector<std::string> extra = {})
      : port_(free_port()),
        suite_root_(std::filesystem::temp_directory_path() /
                    ("fake-tool-" + std::to_string(port_) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    // Runs without a session write below a suite root of its own, removed with the tool, not
    // into the working folder.
    std::filesystem::create_directories(suite_root_);
    std::vector<std::string> args = {"-driveport", std::to_string(port_), "-nuv-suite-root",
                                     suite_root_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
#ifdef _WIN32
    args.insert(args.begin(), kFakeVlf);
    // Its output pipe is left unread: the stand-in prints one line unless a test makes it print.
    child_ = platform::ChildProcess::spawn(args, platform::current_environment());
#else
    peer_.emplace(kFakeVlf, args);
#endif
    ready_ = wait_until([this] { return port_accepts(port_); });
  }
  ~FakeTool() {
#ifdef _WIN32
    try {
      child_->kill();
      child_->wait();
    } catch (const platform::ProcessError&) {
      // Nothing more a destructor can do; the job ends the tool with this program.
    }
#else
    peer_.reset();  // the tool has ended before its folder goes
#endif
    std::error_code ignored;
    std::filesystem::remove_all(suite_root_, ignored);
  }
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  int port() const { return port_; }
  bool ready() const { return ready_; }
  platform::ChildProcess& process() {
#ifdef _WIN32
    return *child_;
#else
    return peer_->process();
#endif
  }

 private:
  int port_;
  std::filesystem::path suite_root_;
#ifdef _WIN32
  std::unique_ptr<platform::ChildProcess> child_;
#else
  std::optional<test_support::PythonPeer> peer_;
#endif
  bool ready_ = false;
};

}  // namespace agent::drive::testing
