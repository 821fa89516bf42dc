#include "asset_manager/client/asset_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "asset_manager/client/exceptions.h"
#include "http_test_server.h"
#include "utils/record.h"

namespace asset_manager {
namespace {

using namespace std::chrono_literals;
using test_support::SilentListener;
using ::testing::HasSubstr;
namespace http = utils::http;

// The facade's wrapper between the REST client and its callers, against the scripted routes of
// the test server.
class AssetManagerTest : public ::testing::Test {
 protected:
  static std::string address() { return test_support::shared_peer().address(); }
  static void prime(long status, const std::string& body, double delay = 0) {
    test_support::shared_peer().prime(status, body, delay);
  }
  AssetManager manager(std::string at, int retries = 0) {
    return AssetManager(
        AssetManagerConfig({.address = std::move(at), .rest_timeout = 1s, .max_retries = retries}),
        {.sleeper = [this](http::Seconds wait) { waits_.push_back(wait.count()); }});
  }

  std::vector<double> waits_;
};

// The message of what `call` throws and whether its cause is of kind Cause.
template <class Expected, class Cause, class Call>
std::string expect_translated(Call call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const Expected& error) {
    EXPECT_THROW(std::rethrow_if_nested(error), Cause);
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong kind: " << error.what();
  }
  return "";
}

TEST_F(AssetManagerTest, ProblemAnswersBecomeTheirKind) {
  auto m = manager(address());
  prime(404, R"({"type": "error/asset/not_found", "detail": "Asset X not found", "status": 404})");
  EXPECT_EQ(
      (expect_translated<AssetDoesNotExistException, http::StatusError>([&] { m.get_asset("X"); })),
      "Asset X not found");
  prime(403, R"({"type": "error/authorization", "detail": "no"})");
  expect_translated<AuthorizationException, http::StatusError>([&] { m.list_assets(); });
  prime(500, "<html>oops</html>");
  EXPECT_THAT((expect_translated<AssetManagerException, http::StatusError>(
                  [&] { m.list_dependencies("A", "v1"); })),
              HasSubstr("500 Server Error"));
}

TEST_F(AssetManagerTest, TransportFailuresBecomeConnectionAndTimeoutErrors) {
  SilentListener refused;  // bound, never listening
  const std::string refused_at = "127.0.0.1:" + std::to_string(refused.port());
  auto unreachable = manager(refused_at);
  EXPECT_EQ((expect_translated<ConnectionException, http::ConnectError>(
                [&] { unreachable.get_asset("A"); })),
            "Failed to connect to http://" + refused_at + "/asset_manager/api/v1/assets/A");

  SilentListener hanging;
  hanging.listen_full();
  const std::string hanging_at = "127.0.0.1:" + std::to_string(hanging.port());
  auto stuck = manager(hanging_at);
  // A time-out while connecting counts as a failure to connect.
  EXPECT_THAT((expect_translated<ConnectionException, http::ConnectTimeoutError>(
                  [&] { stuck.list_asset_versions("A"); })),
              HasSubstr("Failed to connect to http://" + hanging_at));

  auto slow = manager(address());
  prime(200, "[]", 2.5);
  EXPECT_EQ((expect_translated<TimeoutException, http::TimeoutError>(
                [&] { slow.list_dependants("A", "v1"); })),
            "Request timed out: http://" + address() +
                "/asset_manager/api/v1/assets/A/versions/v1/dependants");
}

TEST_F(AssetManagerTest, OtherFailuresPassUnchanged) {
  auto m = manager(address(), 2);
  prime(200, R"({"name": "A"})");
  EXPECT_THROW(m.get_asset("A"), utils::record::ValidationError);
  prime(200, "not json");
  EXPECT_THROW(m.get_asset_version("A", "v"), nlohmann::json::parse_error);
  // A status storm that outlasts the retries ends in the client's own error, after the
  // asset manager's back-off.
  prime(503, "{}");
  EXPECT_THROW(m.get_latest_asset_version("A"), http::RetryError);
  EXPECT_EQ(waits_, (std::vector<double>{0, 2}));
  // The operations that are not wrapped give the HTTP client's errors.
  prime(404, R"({"type": "error/asset/not_found", "detail": "gone"})");
  EXPECT_THROW(m.get_latest_version_file("A", "f"), http::StatusError);
  EXPECT_THROW(m.ping(), http::StatusError);
}

}  // namespace
}  // namespace asset_manager
