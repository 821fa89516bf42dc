#include "agent/downloads/download_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "sim_process.h"
#include "temp_folder.h"
#include "utils/http.h"
#include "wait_bound.h"

namespace agent::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::OrderedJson;

constexpr const char* kToken = "controller-test-token";

// A simulator seeded with one asset of two files, and a controller on it.
class AssetControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new test_support::SeededSim({{"Lib/1.0/a.txt", "alpha"},
                                        {"Lib/1.0/b.txt", std::string(200, 'b')},
                                        {"Lib/asset.json", R"({"asset_type": "Generic"})"}},
                                       kToken);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    controller_ = std::make_unique<AssetController>(
        create_asset_manager({.server = sim_->address(), .ssl = false, .token = kToken}));
    controller_->start();
  }
  void TearDown() override {
    controller_->stop();
    sim_switch({{"slow_body", nullptr}, {"status_storm", nullptr}});
  }

  static void sim_switch(const nlohmann::json& switches) {
    utils::http::HttpClient control;
    control
        .send({.method = "POST",
               .url = "http://" + sim_->address() + "/sim/assets",
               .body = switches.dump()})
        .raise_for_status();
  }
  std::string version_id() {
    const auto url = controller_->manager().get_asset_version("Lib", "1.0").url;
    return url.substr(url.rfind('/') + 1);
  }
  // Every REST answer is 503 asking to come back in 100000 s (the client waits its cap, 120 s);
  // returns once the first such answer has gone out, when the download waits to retry.
  void start_waiting_out_retry_after(const std::string& id) {
    sim_switch({{"status_storm", {{"count", 100}, {"status", 503}, {"retry_after", 100000}}}});
    const long start = sim_->requests_seen();
    controller_->download_asset(folder_.path(), id);
    const auto deadline = std::chrono::steady_clock::now() + nuv_test::wait_bound(10s);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : sim_->requests_since(start)) {
        if (entry["status"] == 503) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the download never asked the asset manager";
  }
  // The record once the running download has ended (bounded: the downloads here are small).
  OrderedJson settled() const {
    for (int i = 0; i < 600; ++i) {
      auto result = controller_->get_result();
      if (result["status"] != 1) return result;
      std::this_thread::sleep_for(10ms);
    }
    return controller_->get_result();
  }

  test_support::TempFolder folder_;
  std::unique_ptr<AssetController> controller_;
  static test_support::SeededSim* sim_;
};
test_support::SeededSim* AssetControllerTest::sim_ = nullptr;

TEST_F(AssetControllerTest, StatusRecordThroughADownloadsLife) {
  EXPECT_EQ(controller_->get_result(),
            OrderedJson::parse(R"({"status": 0, "error_message": null, "version": null})"));
  controller_->download_asset(folder_.path(), version_id());
  auto result = settled();
  EXPECT_EQ(result["status"], 2);
  EXPECT_EQ(result["error_message"], nullptr);
  EXPECT_EQ(result["version"]["name"], "1.0");
  EXPECT_EQ(result["version"]["asset"]["name"], "Lib");
  EXPECT_TRUE(fs::exists(folder_.path() / "Lib" / "b.txt"));

  // A cancel with nothing running replaces the completed record.
  controller_->cancel_download();
  EXPECT_EQ(controller_->get_result(),
            OrderedJson::parse(R"({"status": 4, "error_message": null, "version": null})"));

  controller_->download_asset(folder_.path(), std::nullopt);
  result = settled();
  EXPECT_EQ(result["status"], 3);
  EXPECT_EQ(result["error_message"], "asset_name and version_id cannot both be None");
  EXPECT_EQ(result["version"], nullptr);
}

TEST_F(AssetControllerTest, CancelIsImmediateAndALaterDownloadRepairs) {
  const auto id = version_id();
  sim_switch({{"slow_body", {{"chunk", 1}, {"delay", 0.05}}}});
  controller_->download_asset(folder_.path(), id);
  controller_->download_asset(folder_.path() / "elsewhere", id);  // dropped: one runs
  controller_->cancel_download();
  EXPECT_EQ(controller_->get_result()["status"], 4);
  sim_switch({{"slow_body", nullptr}});
  // The cancelled download winds down on the thread; the next one runs after it.
  controller_->download_asset(folder_.path(), id);
  EXPECT_EQ(settled()["status"], 2);
  EXPECT_FALSE(fs::exists(folder_.path() / "elsewhere"));
  std::ifstream b(folder_.path() / "Lib" / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), std::string(200, 'b'));
}

TEST_F(AssetControllerTest, StopAbandonsARunningDownload) {
  sim_switch({{"slow_body", {{"chunk", 1}, {"delay", 0.05}}}});
  controller_->download_asset(folder_.path(), version_id());
  controller_->stop();  // returns although the transfer would take seconds
  EXPECT_EQ(controller_->get_result()["status"], 1);
}

// The agent's stop cancels the download in hand: a Retry-After wait ends at once instead of
// holding the download thread (and so the agent's exit) for minutes.
TEST_F(AssetControllerTest, StopEndsADownloadWaitingOutRetryAfter) {
  start_waiting_out_retry_after(version_id());
  const auto started = std::chrono::steady_clock::now();
  controller_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, nuv_test::wait_bound(10s));
  EXPECT_EQ(controller_->get_result()["status"], 1);
}

// A cancel ends the download in its Retry-After wait, so the next download is not stuck behind
// it on the download thread.
TEST_F(AssetControllerTest, CancelDuringRetryAfterLetsTheNextDownloadRun) {
  const auto id = version_id();
  start_waiting_out_retry_after(id);
  controller_->cancel_download();
  EXPECT_EQ(controller_->get_result()["status"], 4);
  sim_switch({{"status_storm", nullptr}});
  controller_->download_asset(folder_.path(), id);
  const auto result = settled();
  EXPECT_EQ(result["status"], 2);
  EXPECT_EQ(result["version"]["name"], "1.0");
}

TEST_F(AssetControllerTest, DownloadActions) {
  const auto run = [&](const char* text) {
    return run_download_action(*controller_, OrderedJson::parse(text));
  };
  EXPECT_THROW(run(R"({"action": "download_asset"})"), std::invalid_argument);
  EXPECT_THROW(run(R"({"action": "download_asset", "arg": {"path": "x"}})"), std::invalid_argument);
  EXPECT_THROW(run(R"({"action": "download_asset", "arg": {"version_id": "1"}})"),
               std::invalid_argument);
  const std::string start = R"({"action": "download_asset", "arg": {"path": )" +
                            OrderedJson(folder_.path().string()).dump() +
                            R"(, "version_id": null}})";
  EXPECT_EQ(run(start.c_str()),
            OrderedJson::parse(R"({"status": 1, "error_message": null, "version": null})"));
  settled();
  EXPECT_EQ(run(R"({"action": "download_asset_progress"})")["status"], 3);
  EXPECT_EQ(run(R"({"action": "cancel_download_asset"})"),
            OrderedJson::parse(R"({"status": 4, "error_message": null, "version": null})"));
  EXPECT_EQ(run(R"({"action": "download_asset_progress"})")["status"], 4);
}

}  // namespace
}  // namespace agent::downloads
