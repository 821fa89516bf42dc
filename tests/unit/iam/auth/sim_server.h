// The simulated server (tools/sim/nuv_sim.py) as a child process for tests that need the real
// identity endpoints: a free loopback port, readiness by polling the port, its test-control
// route for switches and request counters, and termination at the end of the test.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/http.h"
#include "utils/json_text.h"

extern char** environ;

namespace iam::auth::testing {

inline constexpr const char* kSimClientId = "agent";
inline constexpr const char* kSimClientSecret = "agent-secret";

class SimServer {
 public:
  explicit SimServer(std::vector<std::string> extra_args = {}) : port_(free_port()) {
    std::vector<std::string> args = {
        "/usr/bin/python3", NUV_SOURCE_DIR "/tools/sim/nuv_sim.py",
        "--port",           std::to_string(port_),
        "--client",         std::string(kSimClientId) + ":" + kSimClientSecret};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the simulated server");
    wait_until_listening();
  }
  ~SimServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token_url() const { return base_url() + "/realms/nuv/protocol/openid-connect/token"; }

  // Request counters: grants, checks, token_requests, cert_requests.
  nlohmann::json stats() { return call("GET", {}); }
  // Changes switches (see tools/sim/sim_identity.py); returns the counters.
  nlohmann::json set(const nlohmann::json& switches) { return call("POST", switches); }

 private:
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  void wait_until_listening() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        throw std::runtime_error("the simulated server ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling for readiness
    }
    throw std::runtime_error("the simulated server did not start listening");
  }

  nlohmann::json call(const std::string& method, const nlohmann::json& body) {
    utils::http::HttpRequest request;
    request.method = method;
    request.url = base_url() + "/sim/identity";
    if (method == "POST") request.set_json(utils::OrderedJson(body));
    auto response = client_.send(request);
    response.raise_for_status();
    return nlohmann::json::parse(response.body);
  }

  int port_;
  pid_t pid_ = 0;
  utils::http::HttpClient client_;
};

}  // namespace iam::auth::testing
