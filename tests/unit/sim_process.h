// The simulated NUV server (tools/sim/nuv_sim.py, run by the system Python) on a free port, for
// tests of the clients against a real peer. Started in the constructor, stopped in the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/http.h"

extern char** environ;

namespace test_support {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> options) {
    port_ = free_port();
    std::vector<std::string> args = {"/usr/bin/python3", NUV_SOURCE_DIR "/tools/sim/nuv_sim.py",
                                     "--port", std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the simulator");
    wait_until_listening();
  }
  ~SimProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

  // The simulator imports its modules first; connecting is the only sign that it is ready.
  void wait_until_listening() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      const int ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
      if (ok == 0) return;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("simulator ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the simulator does not listen");
  }

  pid_t pid_ = 0;
  int port_ = 0;
};

// A simulator whose asset manager is seeded from `files` (path below the seed folder -> bytes:
// "<asset>/<version>/<file>" and "<asset>/asset.json"), accepting `token` as a bearer token.
class SeededSim {
 public:
  SeededSim(const std::map<std::string, std::string>& files, const std::string& token)
      : seed_(std::filesystem::temp_directory_path() /
              ("nuv_sim_seed_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(seed_);
    for (const auto& [rel, bytes] : files) {
      const auto path = seed_ / rel;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << bytes;
    }
    sim_ = std::make_unique<SimProcess>(
        std::vector<std::string>{"--compat-token", token, "--assets-seed", seed_.string()});
  }
  ~SeededSim() {
    sim_.reset();
    std::filesystem::remove_all(seed_);
  }
  SeededSim(const SeededSim&) = delete;
  SeededSim& operator=(const SeededSim&) = delete;

  std::string address() const { return sim_->address(); }

  // Sets the asset manager's fault switches (none when null) and gives them as they now stand.
  nlohmann::json control(const nlohmann::json& switches = nullptr) const {
    utils::http::HttpClient client;
    const std::string url = "http://" + address() + "/sim/assets";
    if (!switches.is_null()) {
      client.send({.method = "POST", .url = url, .body = switches.dump()}).raise_for_status();
    }
    return nlohmann::json::parse(client.send({.url = url}).body);
  }
  // The requests logged from number `since` on, and the number the next request will get.
  nlohmann::json requests_since(long since) const { return request_log(since)["requests"]; }
  long requests_seen() const { return request_log(0)["next"]; }

 private:
  nlohmann::json request_log(long since) const {
    utils::http::HttpClient client;
    const std::string url =
        "http://" + address() + "/sim/assets/requests?since=" + std::to_string(since);
    return nlohmann::json::parse(client.send({.url = url}).body);
  }

  std::filesystem::path seed_;
  std::unique_ptr<SimProcess> sim_;
};

}  // namespace test_support
