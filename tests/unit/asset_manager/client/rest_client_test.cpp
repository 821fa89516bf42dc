#include "asset_manager/client/rest_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "http_test_server.h"
#include "temp_folder.h"
#include "utils/record.h"

namespace asset_manager {
namespace {

using namespace std::chrono_literals;
namespace http = utils::http;

const std::string kAsset =
    R"({"suite_type": "VAM", "name": "A", "id": "1", "asset_type": "Generic", "latest_version":)"
    R"( {"name": "v1", "url": "/a1/versions/7", "created": "2021-03-04T05:06:07Z", "user": "ann"}})";
const std::string kVersion =
    R"({"name": "v1", "url": "/a1/versions/7", "created": "2021-03-04T05:06:07Z",)"
    R"( "user": "ann", "asset": {"suite_type": "VAM", "name": "A", "id": "u-1",)"
    R"( "asset_type": "Generic"}})";
const std::string kLock =
    R"({"asset_name": "A", "user": "u", "created": "2021-03-04T05:06:07",)"
    R"( "last_accessed": "2021-03-04T05:06:07", "expires": "2021-03-05T05:06:07"})";
const std::string kIndex =
    R"({"asset_name": "A", "version_url": "/a1/versions/7", "entries": [{"local_path": "x",)"
    R"( "remote_path": "/a1/versions/7/files/x", "size": 1, "checksum": "00"}]})";
const std::string kUuid = "1b4e28ba-2fa1-4d3b-883f-0016d3cca427";

// The client against the scripted routes of the test server: each test primes the answer, makes
// one call and reads back what reached the server.
class RestClientTest : public ::testing::Test {
 protected:
  static std::string address() { return test_support::shared_peer().address(); }
  static void prime(long status, const std::string& body, double delay = 0,
                    std::size_t repeat = 1) {
    test_support::shared_peer().prime(status, body, delay, repeat);
  }
  static nlohmann::json last() { return test_support::shared_peer().last(); }
  static std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    http::Headers headers;
    for (const auto& h : request["headers"]) headers.emplace_back(h[0], h[1]);
    return http::find_header(headers, name);
  }

  AssetManagerConfig config_{{.address = address(),
                              .auth_token = "secret-token",
                              .extra_headers = {{"X-Team", "qa"}, {"Authorization", "Basic x"}}}};
  http::HttpClient http_{{.default_headers = config_.extra_headers()}};
  AssetManagerClient client_{config_, http_};
  test_support::TempFolder temp_;
};

TEST_F(RestClientTest, EveryOperationSendsItsVerbPathAndBody) {
  const std::string api = "/asset_manager/api/v1";
  const struct {
    const char* name;
    std::string answer;
    std::function<void(AssetManagerClient&)> call;
    const char* method;
    std::string path;
    std::string json_body;  // empty: no body
  } cases[] = {
      {"ping", "{\"ok\": 1}", [](auto& c) { EXPECT_EQ(c.ping()["ok"], 1); }, "GET", api + "/ping",
       ""},
      {"get_asset", kAsset, [](auto& c) { EXPECT_EQ(c.get_asset("My Suite").name, "A"); }, "GET",
       api + "/assets/My%20Suite", ""},
      {"list_assets defaults", "[" + kAsset + "]",
       [](auto& c) { EXPECT_EQ(c.list_assets().size(), 1u); }, "GET",
       api + "/assets?include_archived=False&suite_type=VAM", ""},
      {"list_assets every key", "[]",
       [](auto& c) {
         c.list_assets({.include_archived = true,
                        .asset_name = "a&b",
                        .asset_type_name = "VLF Suite",
                        .suite_type = SuiteType::GIT});
       },
       "GET",
       api + "/assets?include_archived=True&asset_name=a%26b&asset_type_name=VLF+Suite&suite_type="
             "GIT",
       ""},
      {"list_assets any suite type", "[]",
       [](auto& c) { c.list_assets({.suite_type = std::nullopt}); }, "GET",
       api + "/assets?include_archived=False", ""},
      {"update_asset", kAsset, [](auto& c) { c.update_asset("A", true); }, "PUT", api + "/assets/A",
       R"({"is_archived": true})"},
      {"delete_asset", "not json", [](auto& c) { c.delete_asset("A"); }, "DELETE",
       api + "/assets/A", ""},
      {"lock_asset", kLock, [](auto& c) { EXPECT_EQ(c.lock_asset("A", "/a1/v/7").user, "u"); },
       "POST", api + "/assets/A/lock", R"({"version_url": "/a1/v/7"})"},
      {"unlock_asset", "", [](auto& c) { c.unlock_asset("A"); }, "DELETE", api + "/assets/A/lock",
       ""},
      {"get_asset_lock_details", kLock, [](auto& c) { c.get_asset_lock_details("A"); }, "GET",
       api + "/assets/A/lock", ""},
      {"get_asset_version", kVersion,
       [](auto& c) { EXPECT_EQ(c.get_asset_version("A", "v 1").name, "v1"); }, "GET",
       api + "/assets/A/versions/v%201", ""},
      {"get_latest_asset_version", kVersion, [](auto& c) { c.get_latest_asset_version("A"); },
       "GET", api + "/assets/A/latest_version", ""},
      {"get_latest_version_file", "raw \x01 bytes",
       [](auto& c) { EXPECT_EQ(c.get_latest_version_file("A", "dir/a b.txt"), "raw \x01 bytes"); },
       "GET", api + "/assets/A/latest_version/files/dir%252Fa%2520b.txt", ""},
      {"get_latest_version_file percent", "x",
       [](auto& c) { c.get_latest_version_file("A", "50%~_.-"); }, "GET",
       api + "/assets/A/latest_version/files/50%2525~_.-", ""},
      {"get_latest_version_scripts", R"([{"version": )" + kVersion + R"(, "scripts": ["s"]})" + "]",
       [](auto& c) { EXPECT_EQ(c.get_latest_version_scripts("A").at(0).scripts->at(0), "s"); },
       "GET", api + "/assets/A/latest_version/scripts", ""},
      {"get_asset_version_by_id", kVersion, [](auto& c) { c.get_asset_version_by_id("42"); }, "GET",
       api + "/versions/42", ""},
      {"get_index", kIndex,
       [](auto& c) { EXPECT_EQ(c.get_index("A", "v1").entries.at(0).local_path, "x"); }, "GET",
       api + "/assets/A/versions/v1/index", ""},
      {"list_asset_versions", "[" + kVersion + "]",
       [](auto& c) { EXPECT_EQ(c.list_asset_versions("A").size(), 1u); }, "GET",
       api + "/assets/A/versions", ""},
      {"publish_version", kVersion,
       [](auto& c) { c.publish_version("A", "__UNPUBLISHED__", "v2"); }, "PUT",
       api + "/assets/A/versions/__UNPUBLISHED__", R"({"version_name": "v2"})"},
      {"create_dependency",
       R"({"version": )" + kVersion + R"(, "depends_on_version": )" + kVersion + "}",
       [](auto& c) {
         c.create_dependency({"A", "v1"}, {"B", "v2"});
       },
       "POST", api + "/assets/A/versions/v1/dependencies", R"({"asset": "B", "version": "v2"})"},
      {"delete_dependency", "",
       [](auto& c) {
         c.delete_dependency({"A", "v1"}, {"B", "v 2"});
       },
       "DELETE", api + "/assets/A/versions/v1/dependencies/B/v%202", ""},
      {"list_dependants", "[]", [](auto& c) { c.list_dependants("A", "v1"); }, "GET",
       api + "/assets/A/versions/v1/dependants", ""},
      {"list_dependencies", "[" + kVersion + "]",
       [](auto& c) { EXPECT_EQ(c.list_dependencies("A", "v1").size(), 1u); }, "GET",
       api + "/assets/A/versions/v1/dependencies", ""},
      {"create_git_repository", R"({"id": "r"})",
       [](auto& c) {
         c.create_git_repository({{"url", "git@h:x"}, {"branch", "main"}});
       },
       "POST", api + "/repositories", R"({"url": "git@h:x", "branch": "main"})"},
      {"get_git_repository", "{}",
       [](auto& c) { c.get_git_repository("1B4E28BA2FA14D3B883F0016D3CCA427"); }, "GET",
       api + "/repositories/" + kUuid, ""},
      {"list_git_suite", "[]", [](auto& c) { c.list_git_suite(kUuid); }, "GET",
       api + "/repositories/" + kUuid + "/suites", ""},
      {"create_git_suite", "{}", [](auto& c) { c.create_git_suite(kUuid, "suites/x.suite"); },
       "POST", api + "/repositories/" + kUuid + "/suites",
       R"({"relative_path": "suites/x.suite"})"},
      {"list_available_suites_scripts", "[]",
       [](auto& c) { c.list_available_suites_scripts(kUuid, kUuid); }, "GET",
       api + "/repositories/" + kUuid + "/available_suites/" + kUuid + "/scripts", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prime(200, c.answer);
    c.call(client_);
    const auto request = last();
    EXPECT_EQ(request["method"], c.method);
    EXPECT_EQ(request["path"], c.path);
    EXPECT_EQ(header(request, "Authorization"), "Bearer secret-token");
    EXPECT_EQ(header(request, "X-Team"), "qa");
    if (c.json_body.empty()) {
      EXPECT_EQ(request["body"], "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(request["body"].get<std::string>()),
                nlohmann::json::parse(c.json_body));
      EXPECT_EQ(header(request, "Content-Type"), "application/json");
    }
  }
}

TEST_F(RestClientTest, UploadsSendTextFieldsFirstThenFilesByBaseName) {
  const auto tar = temp_.write("up/A.tar.gz", "tar bytes");
  const auto changes = temp_.write("up/changes.json", R"({"added": []})");
  const struct {
    const char* name;
    std::function<void(AssetManagerClient&)> call;
    std::string path;
    std::vector<std::string> parts;  // in wire order: name, or name=filename
  } cases[] = {
      {"create_asset",
       [&](auto& c) { c.create_asset("A", "version-1", AssetType::VLF_SUITE, {}, tar); },
       "/assets",
       {"asset_name", "version_name", "asset_type", "dependencies", "asset_files_tar=A.tar.gz"}},
      {"save_asset",
       [&](auto& c) { c.save_asset("A", changes, tar); },
       "/assets/A/versions",
       {"changes=changes.json", "changed_files_tar=A.tar.gz"}},
      {"save_and_publish_new_asset_version",
       [&](auto& c) {
         c.save_and_publish_new_asset_version("A", "/a1/v/7", "v2", {"B", "C"}, changes, tar);
       },
       "/assets/A/new_version",
       {"version_url", "version_name", "dependencies", "changes=changes.json",
        "changed_files_tar=A.tar.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prime(201, kVersion);
    c.call(client_);
    const auto request = last();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/asset_manager/api/v1" + c.path);
    const auto body = request["body"].get<std::string>();
    std::size_t at = 0;
    for (const auto& part : c.parts) {
      const auto eq = part.find('=');
      std::string disposition = "name=\"" + part.substr(0, eq) + "\"";
      if (eq != std::string::npos) disposition += "; filename=\"" + part.substr(eq + 1) + "\"";
      const auto found = body.find(disposition, at);
      ASSERT_NE(found, std::string::npos) << part << " in order";
      at = found;
    }
  }
  // Field values: the type's JSON value and the dependencies joined with "|", empty for none.
  prime(201, kVersion);
  client_.create_asset("A", "version-1", AssetType::VLF_SUITE, {}, tar);
  auto body = last()["body"].get<std::string>();
  EXPECT_NE(body.find("name=\"asset_type\"\r\n\r\nVLF Suite\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"dependencies\"\r\n\r\n\r\n"), std::string::npos);
  EXPECT_NE(body.find("tar bytes"), std::string::npos);
  prime(201, kVersion);
  client_.save_and_publish_new_asset_version("A", "/a1/v/7", "v2", {"B", "C"}, changes, tar);
  body = last()["body"].get<std::string>();
  EXPECT_NE(body.find("name=\"dependencies\"\r\n\r\nB|C\r\n"), std::string::npos);
}

TEST_F(RestClientTest, MissingUploadFileFailsBeforeAnyRequest) {
  prime(201, kVersion);
  client_.ping();  // the last request is now the ping
  EXPECT_THROW(client_.save_asset("A", temp_.path() / "none.json", temp_.path() / "none.tar.gz"),
               std::filesystem::filesystem_error);
  EXPECT_EQ(last()["path"], "/asset_manager/api/v1/ping");
}

TEST_F(RestClientTest, ErrorStatusKeepsTheAnswerAndSuccessStatusesPass) {
  const std::string problem = R"({"type": "error/asset/not_found", "detail": "Asset A not found"})";
  prime(404, problem);
  try {
    client_.get_asset("A");
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.body(), problem);
  }
  prime(599, "busy");
  EXPECT_THROW(client_.delete_asset("A"), http::StatusError);
  prime(204, "");
  EXPECT_EQ(client_.list_available_suites_in_repository(kUuid).status, 204);
  prime(200, "<html>");
  EXPECT_THROW(client_.get_asset("A"), nlohmann::json::parse_error);
  prime(200, R"({"name": "A"})");
  EXPECT_THROW(client_.get_asset("A"), utils::record::ValidationError);
}

TEST_F(RestClientTest, BearerHeaderIsReadPerRequestAndAbsentWithoutToken) {
  config_.set_auth_token("second");
  prime(200, "{}");
  client_.ping();
  EXPECT_EQ(header(last(), "Authorization"), "Bearer second");
  // No token: neither an empty bearer nor the extra header of that name is sent.
  config_.set_auth_token(std::nullopt);
  client_.ping();
  const auto request = last();
  EXPECT_EQ(header(request, "Authorization"), std::nullopt);
  EXPECT_EQ(header(request, "X-Team"), "qa");
  EXPECT_EQ(client_.get_authorization_header(), std::nullopt);
}

TEST_F(RestClientTest, TimeOutsAndLimits) {
  const AssetManagerConfig quick({.address = address(), .upload_timeout = 1s, .rest_timeout = 1s});
  http::HttpClient http;
  AssetManagerClient client(quick, http);
  prime(200, kVersion, 2.5);
  EXPECT_THROW(client.get_latest_asset_version("A"), http::TimeoutError);
  // An upload whose connection times out names the asset.
  test_support::SilentListener hanging;
  hanging.listen_full();
  const AssetManagerConfig stuck_config(
      {.address = "127.0.0.1:" + std::to_string(hanging.port()), .upload_timeout = 0.2s});
  AssetManagerClient stuck(stuck_config, http);
  const auto tar = temp_.write("A.tar.gz", "t");
  try {
    stuck.create_asset("A b", "v", AssetType::GENERIC, {}, tar);
    ADD_FAILURE() << "no error";
  } catch (const TimeoutException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to upload asset A b. Request timed out");
    EXPECT_THROW(std::rethrow_if_nested(error), http::TimeoutError);
  }
  // The default time-out here: a loaded machine may take more than a second to start the body.
  prime(200, " ", 0, kMaxRestBodyBytes + 1);
  EXPECT_THROW(client_.ping(), http::BodyTooLargeError);
}

// The REST time-out bounds the whole exchange, not only each silence: an answer that drips a
// byte every 0.1 s (never silent for a second, whole after some 20 s) is cut at the limit. The
// facade's translation still sees a read time-out; an upload is bounded by its own time-out.
TEST_F(RestClientTest, ADrippingAnswerEndsAtTheTimeOut) {
  const AssetManagerConfig quick({.address = address(), .upload_timeout = 1s, .rest_timeout = 1s});
  http::HttpClient http;
  AssetManagerClient client(quick, http);
  test_support::shared_peer().prime(200, kVersion, 0, 1, 0.1);
  try {
    translate_exceptions([&] { return client.get_latest_asset_version("A"); });
    ADD_FAILURE() << "no error";
  } catch (const TimeoutException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Request timed out: " + quick.api_asset_url("A", {"latest_version"}));
    try {
      std::rethrow_if_nested(error);
    } catch (const http::TimeoutError& cause) {
      EXPECT_FALSE(cause.while_connecting()) << cause.what();
    }
  }
  test_support::shared_peer().prime(201, kVersion, 0, 1, 0.1);
  const auto tar = temp_.write("A.tar.gz", "t");
  try {
    client.create_asset("A", "v", AssetType::GENERIC, {}, tar);
    ADD_FAILURE() << "no error";
  } catch (const TimeoutException& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to upload asset A. Request timed out");
  }
}

TEST_F(RestClientTest, GitIdentifiersMustBeUuids) {
  prime(200, "{}");
  client_.ping();
  EXPECT_THROW(client_.get_git_repository("../assets"), std::invalid_argument);
  EXPECT_THROW(client_.list_available_suites_scripts(kUuid, "x"), std::invalid_argument);
  EXPECT_EQ(last()["path"], "/asset_manager/api/v1/ping");
}

TEST(RestClient, JoinDependencies) {
  EXPECT_EQ(AssetManagerClient::_join_dependencies({}), "");
  EXPECT_EQ(AssetManagerClient::_join_dependencies({"A"}), "A");
  EXPECT_EQ(AssetManagerClient::_join_dependencies({"A", "B c"}), "A|B c");
}

}  // namespace
}  // namespace asset_manager
