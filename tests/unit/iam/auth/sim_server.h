// The simulated server (tools/sim/nuv_sim.py, under a lease: python_peer.h) as a child process for
// tests that need the real identity endpoints: a free loopback port, readiness by polling the port,
// its test-control route for switches and request counters, and termination at the end of the test.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "python_peer.h"
#include "utils/http.h"
#include "utils/json_text.h"
#include "wait_bound.h"

namespace iam::auth::testing {

inline constexpr const char* kSimClientId = "agent";
inline constexpr const char* kSimClientSecret = "agent-secret";

class SimServer {
 public:
  explicit SimServer(std::vector<std::string> extra_args = {})
      : port_(test_support::free_port()),
        peer_(NUV_SOURCE_DIR "/tools/sim/nuv_sim.py", with_port(std::move(extra_args))) {
    wait_until_listening();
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
  std::vector<std::string> with_port(std::vector<std::string> extra_args) const {
    std::vector<std::string> args = {"--port", std::to_string(port_), "--client",
                                     std::string(kSimClientId) + ":" + kSimClientSecret};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }

  void wait_until_listening() {
    const auto deadline =
        std::chrono::steady_clock::now() + nuv_test::wait_bound(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      if (test_support::port_accepts(port_)) return;
      if (peer_.ended()) throw std::runtime_error("the simulated server ended at start");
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
  test_support::PythonPeer peer_;
  utils::http::HttpClient client_;
};

}  // namespace iam::auth::testing
