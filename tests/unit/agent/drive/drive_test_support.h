// Helpers of the drive's tests that run the simulated test tool: a free port, the tool started on
// it, a log capture, and polling with a deadline. Test code only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "utils/log.h"

namespace agent::drive::testing {

inline const std::string kFakeVlf = std::string(NUV_SOURCE_DIR) + "/tools/sim/fake_vlf.py";

inline bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

// The simulated tool, started by the test itself on a free port and killed at the end.
class FakeTool {
 public:
  explicit FakeTool(std::vector<std::string> extra = {}) : port_(free_port()) {
    // Runs without a session write below the test's temporary folder, not the working one.
    std::vector<std::string> argv = {"/usr/bin/python3", kFakeVlf,
                                     "-driveport",       std::to_string(port_),
                                     "-nuv-suite-root",  ::testing::TempDir()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = platform::ChildProcess::spawn(argv, platform::current_environment());
    // Drain its output so it never blocks on a full pipe.
    reader_ = std::thread([p = process_.get()] {
      char buffer[4096];
      while (p->read_output(buffer, sizeof buffer) > 0) {
      }
    });
    ready_ = wait_until([this] { return port_accepts(port_); });
  }
  ~FakeTool() {
    platform::kill_process(process_->pid());
    process_->wait();
    reader_.join();
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  platform::ChildProcess& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<platform::ChildProcess> process_;
  std::thread reader_;
  bool ready_ = false;
};

}  // namespace agent::drive::testing
