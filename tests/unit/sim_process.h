// The simulated NUV server (tools/sim/nuv_sim.py, run by the test Python (python_peer.h)) on a free
// port, for tests of the clients against a real peer. Started in the constructor, stopped in the
// destructor.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "python_peer.h"
#include "utils/http.h"
#include "wait_bound.h"

namespace test_support {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> options)
      : port_(free_port()), peer_(NUV_SOURCE_DIR "/tools/sim/nuv_sim.py", with_port(options)) {
    wait_until_listening();
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> with_port(std::vector<std::string> options) const {
    options.insert(options.begin(), {"--port", std::to_string(port_)});
    return options;
  }

  // The simulator imports its modules first; connecting is the only sign that it is ready.
  void wait_until_listening() {
    const auto deadline =
        std::chrono::steady_clock::now() + nuv_test::wait_bound(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      if (peer_.ended()) throw std::runtime_error("simulator ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the simulator does not listen");
  }

  int port_ = 0;
  PythonPeer peer_;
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
        std::vector<std::string>{"--compat-token", token, "--assets-seed", peer_path(seed_)});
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
