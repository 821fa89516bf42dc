#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "asset_manager/client/asset_folder.h"
#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "asset_manager/common/suite_info.h"
#include "os_faults.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kDownloadToken = "download-test-token";

std::string suite_info(const std::string& helper) {
  return "{\n\thelperSuitesInfo = (\n\t\t{\n\t\t\tfilePath = \"" + helper +
         "\";\n\t\t},\n\t\t{\n\t\t\tfilePath = \"/elsewhere/Other\";\n\t\t}\n\t);\n\t"
         "helpedSuitesInfo = ();\n}\n";
}

// A simulator seeded with "Main" (two versions, the second depending on "Lib") and "Lib", and
// an assets folder to download into.
class AssetDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new test_support::SeededSim(
        {{"Main/1/Scripts/a.script", "one"},
         {"Main/1/SuiteInfo", suite_info("/old/place/Lib")},
         {"Main/2/Scripts/a.script", "two"},
         {"Main/2/sub/b.txt", "bee"},
         {"Main/2/SuiteInfo", suite_info("/old/place/Lib")},
         {"Main/asset.json",
          R"({"asset_type": "VLF Suite", "dependencies": {"2": [["Lib", "1.0"]]}})"},
         {"Lib/1.0/lib.txt", "lib"},
         {"Lib/1.0/SuiteInfo", "{\n\thelperSuitesInfo = ();\n\thelpedSuitesInfo = ();\n}\n"},
         {"Lib/asset.json", R"({"asset_type": "VLF Suite"})"}},
        kDownloadToken);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static nlohmann::json sim_control(const nlohmann::json& switches) {
    return sim_->control(switches);
  }
  static nlohmann::json requests_since(long since) { return sim_->requests_since(since); }
  static long requests_seen() { return sim_->requests_seen(); }

  void TearDown() override {
    sim_control({{"missing_files", nlohmann::json::array()},
                 {"cut_body", false},
                 {"rest_override", nlohmann::json::object()}});
  }

  AssetManager manager() {
    return AssetManager(AssetManagerConfig(
        {.address = sim_->address(), .auth_token = kDownloadToken, .max_retries = 0}));
  }
  DownloadRequest request(std::string asset, std::optional<std::string> version = {}) {
    return {.assets_dir = assets_.path() / "assets",
            .asset_name = std::move(asset),
            .version_name = std::move(version)};
  }
  fs::path file(const std::string& rel) const { return assets_.path() / "assets" / rel; }
  std::string read(const std::string& rel) const {
    std::ifstream in(file(rel), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test_support::TempFolder assets_;
  static test_support::SeededSim* sim_;
};
test_support::SeededSim* AssetDownloadTest::sim_ = nullptr;

TEST_F(AssetDownloadTest, LatestVersionWithItsDependencyThenNothingToFetch) {
  auto vam = manager();
  DownloadProgressReport report;
  auto req = request("Main");
  req.progress_report = &report;
  const Version version = vam.download_asset(req);
  EXPECT_EQ(version.name, "2");
  ASSERT_EQ(report.versions_to_download().size(), 2u);
  EXPECT_EQ(report.versions_to_download()[1].asset.name, "Lib");
  EXPECT_EQ(read("Main/Scripts/a.script"), "two");
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");
  EXPECT_EQ(read("Lib/lib.txt"), "lib");
  EXPECT_TRUE(fs::exists(file("Main/.vam/index.json")));
  EXPECT_TRUE(fs::exists(file("Lib/.vamignore")));
  // The helper suite that came down with it now points at its sibling folder, written with "/"
  // as every path in a SuiteInfo file is (on Windows too).
  SuiteInfoDict dict = ReadWriteSuiteInfo(file("Main/SuiteInfo")).get_suite_info_dict();
  EXPECT_THAT(SuiteInfoModifier(dict).get_helper_suites(),
              ElementsAre(utils::path_text::to_generic_text(assets_.path() / "assets" / "Lib"),
                          "/elsewhere/Other"));

  // Again: only the ignore rules and the re-pointed SuiteInfo files (which now differ from their
  // index entries) come down.
  const long since = requests_seen();
  vam.download_asset(request("Main"));
  std::vector<std::string> fetched;
  for (const auto& r : requests_since(since)) {
    if (r["area"] == "files") {
      const std::string path = r["path"];
      fetched.push_back(path.substr(path.rfind('/') + 1));
    }
  }
  std::sort(fetched.begin(), fetched.end());
  EXPECT_THAT(fetched, ElementsAre(".vamignore", ".vamignore", "SuiteInfo", "SuiteInfo"));
}

TEST_F(AssetDownloadTest, OverwriteRestoresTheFolderAndKeepsIgnoredFiles) {
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  vam.download_asset(req);
  assets_.write("assets/Main/Scripts/a.script", "edited");
  fs::remove(file("Main/sub/b.txt"));
  assets_.write("assets/Main/extra/only.txt", "added");    // its folder goes with it
  assets_.write("assets/Main/keep/inner/x.txt", "added");  // keep/ still holds inner/
  fs::create_directories(file("Main/keep/empty"));
  assets_.write("assets/Main/Results/run.log", "ignored");  // left out by the suite's rules

  req.overwrite = false;
  vam.download_asset(req);
  EXPECT_EQ(read("Main/Scripts/a.script"), "edited");
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");
  EXPECT_TRUE(fs::exists(file("Main/extra/only.txt")));

  req.overwrite = true;
  vam.download_asset(req);
  EXPECT_EQ(read("Main/Scripts/a.script"), "two");
  EXPECT_FALSE(fs::exists(file("Main/extra")));
  EXPECT_FALSE(fs::exists(file("Main/keep/inner")));
  EXPECT_TRUE(fs::exists(file("Main/keep/empty")));
  EXPECT_EQ(read("Main/Results/run.log"), "ignored");
}

TEST_F(AssetDownloadTest, MissingOrBrokenFilesFailTheDownload) {
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  sim_control({{"missing_files", {"sub/b.txt"}}});
  try {
    vam.download_asset(req);
    ADD_FAILURE() << "no error";
  } catch (const AssetManagerException& error) {
    EXPECT_STREQ(error.what(), "Failed to download sub/b.txt of asset Main (status code: 404)");
  }
  sim_control({{"missing_files", nlohmann::json::array()}, {"cut_body", {"sub/b.txt"}}});
  fs::remove(file("Main/sub/b.txt"));
  try {
    vam.download_asset(req);
    ADD_FAILURE() << "no error";
  } catch (const ConnectionException& error) {
    // The transport's reason says which file broke off (a dying proxy or server).
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const utils::http::ConnectError& cause) {
      EXPECT_THAT(cause.what(), ::testing::StartsWith("Downloading sub/b.txt: ")) << cause.what();
    }
  }
  // Repaired by the next download.
  sim_control({{"cut_body", false}});
  vam.download_asset(req);
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");
}

TEST_F(AssetDownloadTest, NeverWritesThroughALinkOutOfTheFolder) {
  NUV_SKIP_UNLESS_SYMLINKS();
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  req.overwrite = false;  // the link is a local addition that stays
  fs::create_directories(assets_.path() / "outside");
  fs::create_directories(file("Main"));
  fs::create_directory_symlink(assets_.path() / "outside", file("Main/sub"));
  try {
    vam.download_asset(req);
    ADD_FAILURE() << "no error";
  } catch (const AssetManagerException& error) {
    EXPECT_THAT(error.what(), HasSubstr("Failed to download sub/b.txt of asset Main (Refusing to "
                                        "write through the symbolic link "));
    EXPECT_THAT(error.what(), HasSubstr("Main/sub)"));
  }
  EXPECT_TRUE(fs::is_empty(assets_.path() / "outside"));
}

// Temporary files anywhere below `folder`.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".nuv-tmp-")) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST_F(AssetDownloadTest, WrongBytesNeverReachAFinalNameAndTheFolderSaysItIsUnfinished) {
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  vam.download_asset(req);
  const std::string index_before = read("Main/.vam/index.json");
  const struct {
    const char* name;
    nlohmann::json switches;
    const char* message;
  } cases[] = {
      {"longer than its entry", {{"long_body", {{"sub/b.txt", 1 << 20}}}}, "size differs"},
      {"other bytes", {{"wrong_body", {"sub/b.txt"}}}, "checksum differs"},
      {"cut short", {{"cut_body", {"sub/b.txt"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    assets_.write("assets/Main/sub/b.txt", "old!");  // a local edit the download must replace
    sim_control(c.switches);
    try {
      vam.download_asset(req);
      ADD_FAILURE() << "no error";
    } catch (const AssetManagerException& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    sim_control({{"long_body", nlohmann::json::object()},
                 {"wrong_body", nlohmann::json::array()},
                 {"cut_body", false}});
    EXPECT_EQ(read("Main/sub/b.txt"), "old!");
    EXPECT_THAT(temporaries(file("Main")), ::testing::IsEmpty());
    EXPECT_EQ(read("Main/.vam/index.json"), index_before);
    // Until a download finishes, nothing may take the folder for a version.
    EXPECT_THROW(vam.report_changes("Main", req.assets_dir), UnfinishedDownloadException);
    EXPECT_THROW(vam.lock_asset("Main", req.assets_dir), UnfinishedDownloadException);
    EXPECT_THROW(vam.save_asset("Main", req.assets_dir), UnfinishedDownloadException);
    EXPECT_THROW(vam.get_current_version("Main", req.assets_dir), UnfinishedDownloadException);
  }
  vam.download_asset(req);
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");
  EXPECT_FALSE(fs::exists(file("Main/.vam/pending-index.json")));
  EXPECT_TRUE(vam.get_current_version("Main", req.assets_dir).has_value());
}

TEST_F(AssetDownloadTest, ASecondWriterIsRefusedAtOnceAndWhatACrashLeftIsCleanedUp) {
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  {
    const AssetFolderWriter holder = AssetFolderWriter::open_in(req.assets_dir, "Main", true);
    try {
      vam.download_asset(req);
      ADD_FAILURE() << "no error";
    } catch (const AssetFolderBusyException& error) {
      EXPECT_THAT(error.what(), HasSubstr(file("Main").string() + " is in use by another"));
      EXPECT_THAT(error.what(), HasSubstr("(process " + std::to_string(::getpid()) + ")"));
    }
    EXPECT_FALSE(fs::exists(file("Main/.vam/pending-index.json")));
  }
  // What a killed download leaves: temporary files beside their final names.
  assets_.write("assets/Main/.nuv-tmp-0123456789abcdef", "half");
  assets_.write("assets/Main/sub/.nuv-tmp-fedcba9876543210", "half");
  assets_.write("assets/Main/sub/.nuv-tmp-not-ours", "user file");
  req.overwrite = false;  // local additions stay: only what we wrote goes
  vam.download_asset(req);
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");
  EXPECT_EQ(temporaries(file("Main")),
            std::vector<std::string>{(file("Main") / "sub" / ".nuv-tmp-not-ours").string()});
}

TEST_F(AssetDownloadTest, LinksAtTheClientsOwnNamesAreReplacedAndNeverWrittenThrough) {
  NUV_SKIP_UNLESS_SYMLINKS();
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  const fs::path outside = assets_.path() / "outside";
  assets_.write("outside/file.txt", "keep");
  fs::create_directories(outside / "folder");
  fs::create_directories(file("Main"));
  fs::create_directory_symlink(outside / "folder", file("Main/.vam"));
  fs::create_symlink(outside / "file.txt", file("Main/.vamignore"));
  fs::create_symlink(outside / "file.txt", file("Main/SuiteInfo"));
  vam.download_asset(req);
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
  EXPECT_EQ(read("../outside/file.txt"), "keep");
  for (const char* name : {"Main/.vam", "Main/.vamignore", "Main/SuiteInfo"}) {
    EXPECT_FALSE(fs::is_symlink(file(name))) << name;
  }
  EXPECT_TRUE(fs::exists(file("Main/.vam/index.json")));
}

TEST_F(AssetDownloadTest, AFolderInAFilesPlaceIsRemovedOnlyWhenItHoldsNoFiles) {
  auto vam = manager();
  auto req = request("Main", "2");
  req.download_dependencies = false;
  req.overwrite = false;  // files in the way stay local additions
  fs::create_directories(file("Main/sub/b.txt/empty/deeper"));
  vam.download_asset(req);
  EXPECT_EQ(read("Main/sub/b.txt"), "bee");

  fs::remove(file("Main/sub/b.txt"));
  assets_.write("assets/Main/sub/b.txt/mine.txt", "user data");
  try {
    vam.download_asset(req);
    ADD_FAILURE() << "no error";
  } catch (const AssetManagerException& error) {
    EXPECT_THAT(error.what(), HasSubstr("sub/b.txt of asset Main (a folder that holds files"));
  }
  EXPECT_EQ(read("Main/sub/b.txt/mine.txt"), "user data");
}

TEST_F(AssetDownloadTest, IndexesThatMustNotBeUsedWriteNothing) {
  auto vam = manager();
  const Version version = vam.get_asset_version("Main", "2");
  const auto entry = [](const std::string& local_path) {
    return nlohmann::json{{"local_path", local_path},
                          {"remote_path", "/x/files/a"},
                          {"size", 1},
                          {"checksum", std::string(40, '0')}};
  };
  const struct {
    const char* name;
    nlohmann::json index;
    const char* message;
  } cases[] = {
      {"another version",
       {{"asset_name", "Main"}, {"version_url", "/other"}, {"entries", nlohmann::json::array()}},
       "The index of asset Main is for version /other, not "},
      {"parent element",
       {{"asset_name", "Main"}, {"version_url", version.url}, {"entries", {entry("../x")}}},
       "The index of version 2 of asset Main cannot be used: entries 0 local_path: Local path "
       "\"../x\" leads outside the asset folder."},
      {"absolute",
       {{"asset_name", "Main"}, {"version_url", version.url}, {"entries", {entry("/x")}}},
       "entries 0 local_path: Local path \"/x\" leads outside the asset folder."},
      {"no ignore rules",
       {{"asset_name", "Main"}, {"version_url", version.url}, {"entries", nlohmann::json::array()}},
       "lists no .vamignore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_control(
        {{"rest_override",
          {{"/assets/Main/versions/2/index", {{"status", 200}, {"body", c.index.dump()}}}}}});
    auto req = request("Main", "2");
    req.download_dependencies = false;
    try {
      vam.download_asset(req);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
    EXPECT_FALSE(fs::exists(file("Main/Scripts")));
  }
}

TEST_F(AssetDownloadTest, RequestsThatCannotStart) {
  auto vam = manager();
  DownloadRequest neither{.assets_dir = assets_.path()};
  try {
    vam.download_asset(neither);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "asset_name and version_id cannot both be None");
  }
  EXPECT_THROW(vam.download_asset(request("Nope")), AssetDoesNotExistException);
  EXPECT_THROW(vam.download_asset(request("Main", "9")), VersionDoesNotExistException);
  Cancellation cancelled;
  cancelled.cancel();
  auto req = request("Main");
  req.cancellation = &cancelled;
  EXPECT_THROW(vam.download_asset(req), DownloadCancelledError);
  EXPECT_FALSE(fs::exists(file("Main/Scripts")));
}

TEST_F(AssetDownloadTest, ByVersionIdTheNamesAreNotLookedAt) {
  auto vam = manager();
  const Version first = vam.get_asset_version("Main", "1");
  const auto id = first.url.substr(first.url.rfind('/') + 1);
  DownloadRequest by_id{.assets_dir = assets_.path() / "assets",
                        .asset_name = "Nope",
                        .version_name = "9",
                        .version_id = id};
  EXPECT_EQ(vam.download_asset(by_id).name, "1");
  EXPECT_EQ(read("Main/Scripts/a.script"), "one");
}

TEST(DownloadProgressReport, PercentOfTheCurrentCounters) {
  DownloadProgressReport report;
  EXPECT_EQ(report.get_percent_complete(), 0.0);
  report.on_start_download_files(0);
  EXPECT_EQ(report.get_percent_complete(), 0.0);
  report.on_start_download_files(3);
  report.on_file_downloaded("a");
  EXPECT_EQ(report.get_percent_complete(), 1.0 / 3.0 * 100);
  report.on_file_downloaded("b");
  EXPECT_EQ(report.get_percent_complete(), 2.0 / 3.0 * 100);
  report.on_file_downloaded("c");
  EXPECT_EQ(report.get_percent_complete(), 100.0);
  // A second version resets both counters; files of the first still count afterwards.
  report.on_start_download_files(4);
  report.on_file_downloaded("late file of the first version");
  EXPECT_EQ(report.get_percent_complete(), 25.0);
}

TEST(RemotePathUrl, EverythingButUnreservedCharactersAndSlashIsEncoded) {
  const struct {
    const char* remote_path;
    const char* url_path;
  } cases[] = {
      {"/a1/versions/7/files/dir/a b\xC3\xA4.txt", "/a1/versions/7/files/dir/a%20b%C3%A4.txt"},
      {"/v/files/hash#x.txt", "/v/files/hash%23x.txt"},
      {"/v/files/q?x.txt", "/v/files/q%3Fx.txt"},
      // A "%" is text, not an escape: the server must decode it back to "pct%41.txt".
      {"/v/files/pct%41.txt", "/v/files/pct%2541.txt"},
      {"/v/files/a+b;c=d&e", "/v/files/a%2Bb%3Bc%3Dd%26e"},
      {"/v/files/back\\slash", "/v/files/back%5Cslash"},
      {"/v/files/~_.-AZaz09", "/v/files/~_.-AZaz09"},
      {"/v/files/!$'()*,:@\"<>^`{|}",
       "/v/files/%21%24%27%28%29%2A%2C%3A%40%22%3C%3E%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote_path_url(c.remote_path), c.url_path) << c.remote_path;
}

}  // namespace
}  // namespace asset_manager
