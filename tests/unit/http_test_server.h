// The HTTP test peer (tests/unit/http_test_server.py, run by the system Python) and a socket that
// never accepts, for the tests of the HTTP clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/http.h"

extern char** environ;

namespace test_support {

// The test server script, run by the system Python; its first output line is its port.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     NUV_SOURCE_DIR "/tests/unit/http_test_server.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    FILE* out = ::fdopen(fds[0], "r");
    char line[32] = {};
    if (std::fgets(line, sizeof line, out) == nullptr) throw std::runtime_error("no port");
    std::fclose(out);
    port_ = std::atoi(line);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// A listening socket that is bound but never accepts; with a full accept queue new connections
// hang in the handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Listens without ever accepting: connections complete in the kernel and their requests are
  // never answered.
  void listen_unanswered() { ::listen(fd_, 16); }
  // Listens with an accept queue of one and fills it.
  void listen_full() {
    ::listen(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The scripted routes of the test server (/asset_manager/..., /assets/...): prime the answer,
// make a call, read back what reached the server.
class ScriptedPeer {
 public:
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // `drip`: seconds between the body's bytes, sent one at a time (0: the body at once).
  void prime(long status, const std::string& body, double delay = 0, std::size_t repeat = 1,
             double drip = 0) const {
    utils::http::HttpClient control;
    const nlohmann::json answer = {
        {"status", status},
        {"body", body},
        {"headers",
         nlohmann::json::array({nlohmann::json::array({"Content-Type", "application/json"})})},
        {"delay", delay},
        {"repeat", repeat},
        {"drip", drip}};
    control.send({.method = "POST", .url = "http://" + address() + "/prime", .body = answer.dump()})
        .raise_for_status();
  }
  // The last scripted request: method, path (raw, with the query), headers, body.
  nlohmann::json last() const {
    utils::http::HttpClient control;
    return nlohmann::json::parse(control.send({.url = "http://" + address() + "/last"}).body);
  }

 private:
  ServerProcess server_;
};

// One peer for the whole test program, started on first use and stopped at exit.
inline const ScriptedPeer& shared_peer() {
  static const ScriptedPeer peer;
  return peer;
}

}  // namespace test_support
