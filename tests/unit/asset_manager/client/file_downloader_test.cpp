#include "asset_manager/client/file_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "asset_manager/client/rest_client.h"
#include "http_test_server.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http;

// The test server's scripted answer unless primed otherwise: "{}".
const IndexEntry kDefaultAnswer("f.json", "/a/1/files/f.json", 2,
                                "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f");

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileDownloader, TheFileAreaGetsTheConfiguredHeadersButNoCredentials) {
  const test_support::TempFolder folder;
  const auto& peer = test_support::shared_peer();
  peer.prime(200, "x");
  const AssetManagerConfig config(
      {.address = peer.address(),
       .auth_token = "secret-token",
       .extra_headers = {{"X-Team", "qa"}, {"X-Empty", ""}, {"Authorization", "Basic x"}}});
  http::HttpClient client;
  FileDownloader downloader(config, client);
  DownloadProgressReport report;
  const auto failures = downloader.download_files(
      {IndexEntry("f.txt", "/a/1/files/f.txt", 1, "11f6ad8ec52a2984abaafd7c3b516503785c2072")},
      folder.path(), report);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(read_file(folder.path() / "f.txt"), "x");

  const nlohmann::json request = peer.last();
  EXPECT_EQ(request["path"], "/assets/a/1/files/f.txt");
  http::Headers headers;
  for (const auto& h : request["headers"]) headers.emplace_back(h[0], h[1]);
  EXPECT_EQ(http::find_header(headers, "X-Team"), "qa");
  // An empty value is sent as such, as the blocking client sends it to the REST interface.
  EXPECT_EQ(http::find_header(headers, "X-Empty"), "");
  EXPECT_EQ(http::find_header(headers, "Authorization"), std::nullopt);
  EXPECT_EQ(http::find_header(headers, "User-Agent"), "nuv-agent");
  // The body is taken as stored: its bytes are checked against the entry as they come.
  EXPECT_EQ(http::find_header(headers, "Accept-Encoding"), std::nullopt);
}

TEST(FileDownloader, TrustsTheConfiguredBundleAndNamesTheFileOfATlsFailure) {
  const test_support::TempFolder folder;
  const test_support::ServerProcess server({"--tls", test_support::peer_path(folder.path())});
  const auto address = "localhost:" + std::to_string(server.port());
  const std::string bundle = (folder.path() / "cert.pem").string();
  const fs::path target = folder.path() / "files";
  const struct {
    const char* name;
    bool verify;
    std::optional<std::string> bundle;
    bool arrives;
  } cases[] = {
      {"certificate not trusted", true, std::nullopt, false},
      {"trusted through the bundle", true, bundle, true},
      {"not verified", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    const AssetManagerConfig config({.address = address,
                                     .scheme = "https",
                                     .verify_ssl_cert = c.verify,
                                     .ca_bundle = c.bundle});
    http::HttpClient client;
    FileDownloader downloader(config, client);
    DownloadProgressReport report;
    if (c.arrives) {
      EXPECT_TRUE(downloader.download_files({kDefaultAnswer}, target, report).empty());
      EXPECT_EQ(read_file(target / "f.json"), "{}");
      continue;
    }
    try {
      downloader.download_files({kDefaultAnswer}, target, report);
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const http::TlsError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Downloading f.json: ", 0), 0u) << error.what();
    }
    EXPECT_FALSE(fs::exists(target / "f.json"));
  }
}

// Which failures are fetched once more: those of a file that arrived, but not as its entry says.
TEST(FileDownloader, OnlyAFileThatArrivedWrongIsFetchedOnceMore) {
  const test_support::SeededSim sim(
      {{"A/1/f.txt", "eff"}, {"A/asset.json", R"({"asset_type": "Generic"})"}}, "token");
  const AssetManagerConfig config({.address = sim.address(), .auth_token = "token"});
  http::HttpClient client;
  const Index index = AssetManagerClient(config, client).get_index("A", "1");
  std::optional<IndexEntry> file;
  for (const auto& entry : index.entries) {
    if (entry.local_path == "f.txt") file = entry;
  }
  ASSERT_TRUE(file.has_value());
  IndexEntry outside = *file;
  outside.local_path = "../f.txt";
  const struct {
    const char* name;
    nlohmann::json switches;
    IndexEntry entry;
    FileFailureKind kind;
    const char* reason;
    std::size_t requests;
  } cases[] = {
      {"other bytes",
       {{"wrong_body", {"f.txt"}}},
       *file,
       FileFailureKind::kChecksum,
       "checksum differs",
       2},
      {"longer",
       {{"long_body", {{"f.txt", 5}}}},
       *file,
       FileFailureKind::kSize,
       "size differs: longer than 3 bytes",
       2},
      {"missing",
       {{"missing_files", {"f.txt"}}},
       *file,
       FileFailureKind::kStatus,
       "status code: 404",
       1},
      {"outside its folder", nlohmann::json::object(), outside, FileFailureKind::kRefusedPath,
       "refused local path", 0},
  };
  const test_support::TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.control({{"wrong_body", nlohmann::json::array()},
                 {"long_body", nlohmann::json::object()},
                 {"missing_files", nlohmann::json::array()}});
    sim.control(c.switches);
    const long since = sim.requests_seen();
    FileDownloader downloader(config, client);
    DownloadProgressReport report;
    const auto failures = downloader.download_files({c.entry}, folder.path(), report);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, c.kind);
    EXPECT_EQ(failures[0].reason, c.reason);
    std::size_t requests = 0;
    for (const auto& r : sim.requests_since(since)) requests += r["area"] == "files" ? 1 : 0;
    EXPECT_EQ(requests, c.requests);
    EXPECT_FALSE(fs::exists(folder.path() / "f.txt"));
  }
}

}  // namespace
}  // namespace asset_manager
