// The HTTP test peer (tests/unit/http_test_server.py, run by the test Python) for the tests of
// the HTTP clients; the socket that never accepts is in loopback.h.
#pragma once

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loopback.h"
#include "python_peer.h"
#include "utils/http.h"

namespace test_support {

// The test server script under a lease (python_peer.h); its first output line is its port.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra = {})
      : peer_(NUV_SOURCE_DIR "/tests/unit/http_test_server.py", extra),
        port_(std::atoi(peer_.first_line().c_str())) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  PythonPeer peer_;
  int port_ = 0;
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
