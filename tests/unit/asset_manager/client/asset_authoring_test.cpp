#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "asset_manager/client/asset_manager.h"
#include "asset_manager/client/exceptions.h"
#include "http_test_server.h"
#include "os_faults.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "utils/path_text.h"
#include "utils/record.h"
#include "utils/text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
namespace http = utils::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kToken = "authoring-test-token";

std::string suite_info(const std::vector<std::string>& helpers) {
  std::string text = "{\n\thelperSuitesInfo = (\n";
  for (const auto& h : helpers) text += "\t\t{\n\t\t\tfilePath = \"" + h + "\";\n\t\t},\n";
  return text + "\t);\n\thelpedSuitesInfo = ();\n}\n";
}

// The simulator seeded with a helper suite "Lib", and "Dep" (a VLF suite whose version depends
// on "C" and "D") and "Gen" (Generic, depending on "C") for the dependency report; every test
// works in its own assets folder and, where it creates an asset, under a name of its own.
class AssetAuthoringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new test_support::SeededSim(
        {{"Lib/1.0/lib.txt", "lib"},
         {"Lib/asset.json", R"({"asset_type": "VLF Suite"})"},
         {"C/c1/c.txt", "c"},
         {"D/d1/d.txt", "d"},
         {"Dep/1/x.txt", "x"},
         {"Dep/asset.json",
          R"({"asset_type": "VLF Suite", "dependencies": {"1": [["C", "c1"], ["D", "d1"]]}})"},
         {"Gen/g/x.txt", "x"},
         {"Gen/asset.json", R"({"asset_type": "Generic", "dependencies": {"g": [["C", "c1"]]}})"}},
        kToken);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void TearDown() override { sim_->control({{"rest_override", nlohmann::json::object()}}); }

  static void sim_control(const nlohmann::json& switches) { sim_->control(switches); }
  static nlohmann::json requests_since(long since) { return sim_->requests_since(since); }
  static long requests_seen() { return sim_->requests_seen(); }
  // The multipart fields of the last request with this method whose path ends with `suffix`.
  static std::map<std::string, std::string> last_form(long since, const std::string& method,
                                                      const std::string& suffix) {
    std::map<std::string, std::string> form;
    for (const auto& r : requests_since(since)) {
      const std::string path = r["path"];
      if (r["method"] != method || !path.ends_with(suffix) || !r.contains("parts")) continue;
      form.clear();
      for (const auto& part : r["parts"]) {
        form[part["name"]] = part.contains("value") ? part["value"].get<std::string>()
                                                    : "file:" + part["filename"].get<std::string>();
      }
    }
    return form;
  }

  static AssetManager manager() {
    return AssetManager(
        AssetManagerConfig({.address = sim_->address(), .auth_token = kToken, .max_retries = 0}));
  }
  // `rel` is UTF-8 text ("/"-separated), as the names of an asset folder are.
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path path = assets() / utils::path_text::to_path(rel);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path assets() const { return folder_.path() / "assets"; }
  std::set<std::string> index_paths(AssetManager& vam, const std::string& asset,
                                    const std::string& version) {
    std::set<std::string> paths;
    for (const auto& e : vam.client().get_index(asset, version).entries) paths.insert(e.local_path);
    return paths;
  }
  std::string stored_version(const std::string& asset) const {
    return *utils::record::load_from_file_path<Index>(assets() / asset / ".vam/index.json")
                .version_url;
  }
  bool archive_left(const std::string& asset) const {
    const fs::path vam = assets() / asset / ".vam";
    if (!fs::exists(vam)) return false;
    return std::any_of(fs::directory_iterator(vam), fs::directory_iterator(),
                       [](const auto& e) { return e.path().string().ends_with(".tar.gz"); });
  }

  test_support::TempFolder folder_;
  static test_support::SeededSim* sim_;
};
test_support::SeededSim* AssetAuthoringTest::sim_ = nullptr;

TEST_F(AssetAuthoringTest, CreateUploadsTheNoticedFilesWithTheHelperSuitesAsDependencies) {
  write("Main/SuiteInfo", suite_info({"/old/place/Lib", "C:\\suites\\Lib"}));
  write("Main/Scripts/a.script", "a");
  write("Main/Results/run1/log.txt", "ignored: top-level Results");
  write("Main/x.suite/Results/r.txt", "ignored: Results of a .suite folder");
  write("Main/\xc3\xa9t\xc3\xa9.txt", "summer");
  auto vam = manager();
  const long since = requests_seen();

  const Version created = vam.create_asset(assets() / "Main");

  EXPECT_EQ(created.name, "version-1");
  EXPECT_EQ(created.asset.name, "Main");
  const auto form = last_form(since, "POST", "/assets");
  EXPECT_EQ(form.at("asset_name"), "Main");
  EXPECT_EQ(form.at("version_name"), "version-1");
  EXPECT_EQ(form.at("asset_type"), "VLF Suite");
  EXPECT_EQ(form.at("dependencies"), "Lib");  // both helper paths name one suite
  EXPECT_EQ(form.at("asset_files_tar"), "file:Main.tar.gz");
  EXPECT_EQ(index_paths(vam, "Main", "version-1"),
            (std::set<std::string>{".vamignore", "SuiteInfo", "Scripts/a.script",
                                   "\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_THAT(vam.list_dependencies("Main", "version-1"),
              ElementsAre(::testing::Field(&Version::name, "1.0")));
  std::ifstream rules(assets() / "Main/.vamignore", std::ios::binary);
  // Written with the platform's line ends, as a text file its user edits.
  const std::string eol(utils::text::kLineEnd);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rules), {}),
            "*.suite/Results/" + eol + ".DS_Store" + eol + ".timestamp" + eol + ".vam/" + eol +
                "Results/");
  EXPECT_EQ(stored_version("Main"), created.url);
  EXPECT_EQ(vam.get_current_version("Main", assets()), created.url);
  EXPECT_FALSE(archive_left("Main"));
}

TEST_F(AssetAuthoringTest, CreateUploadsALinkToAFileAsAMember) {
  NUV_SKIP_UNLESS_SYMLINKS();
  write("Linked/Scripts/a.script", "a");
  fs::create_symlink("Scripts/a.script", assets() / "Linked/alias");
  auto vam = manager();
  vam.create_asset(assets() / "Linked", IgnoreRules{}, "first", AssetType::GENERIC);
  EXPECT_EQ(index_paths(vam, "Linked", "first"),
            (std::set<std::string>{".vamignore", "Scripts/a.script", "alias"}));
}

TEST_F(AssetAuthoringTest, CreateUnderAnotherNameKeepsTheMembersRelativeToTheFolder) {
  write("folder x/notes/f.txt", "f");
  auto vam = manager();
  const Version created = vam.create_asset(assets() / "folder x/", IgnoreRules{}, "first",
                                           AssetType::GENERIC, std::string("Renamed"));
  EXPECT_EQ(created.asset.name, "Renamed");
  EXPECT_EQ(created.asset.asset_type, AssetType::GENERIC);
  EXPECT_EQ(index_paths(vam, "Renamed", "first"),
            (std::set<std::string>{".vamignore", "notes/f.txt"}));
  EXPECT_FALSE(archive_left("folder x"));
}

TEST_F(AssetAuthoringTest, NamesThatSomeSystemRefusesFailBeforeAnythingIsWrittenOrSent) {
  const struct {
    std::string folder;
    std::optional<std::string> name;
  } cases[] = {
#ifdef _WIN32
      // Windows holds no folder named CON (a device) or a:b (":" names a stream): such a name
      // reaches the check as the name to create the asset under.
      {"console", "CON"},
      {"colon", "a:b"},
#else
      {"CON", {}},
      {"a:b", {}},
#endif
      {"dots.", {}},
      {"space ", {}},
      {"fine", "LPT1"}};
  auto vam = manager();
  const long since = requests_seen();
  for (const auto& c : cases) {
    write(c.folder + "/f.txt", "f");
    try {
      vam.create_asset(assets() / c.folder, vlf_suite_ignore_rules(), "version-1",
                       AssetType::VLF_SUITE, c.name);
      ADD_FAILURE() << c.folder << " was created";
    } catch (const IllegalAssetNameException& error) {
      EXPECT_EQ(error.what(), c.name.value_or(c.folder) +
                                  " is not a legal directory name on all supported systems");
    }
    EXPECT_FALSE(fs::exists(assets() / c.folder / ".vam")) << c.folder;
    EXPECT_FALSE(fs::exists(assets() / c.folder / ".vamignore")) << c.folder;
  }
  EXPECT_THROW(vam.create_asset(assets() / "missing"), AssetManagerException);
  EXPECT_EQ(requests_seen(), since);
}

TEST_F(AssetAuthoringTest, LockEditReportSavePublishUnlock) {
  write("Life/keep.txt", "keep");
  write("Life/edit.txt", "old");
  write("Life/gone.txt", "gone");
  auto vam = manager();
  const Version first =
      vam.create_asset(assets() / "Life", IgnoreRules{}, "v1", AssetType::GENERIC);

  const Lock lock = vam.lock_asset("Life", assets());
  EXPECT_EQ(lock.asset_name, "Life");
  EXPECT_EQ(vam.report_changes("Life", assets()),
            (ChangeReport{{"added", {}}, {"deleted", {}}, {"modified", {}}}));
  write("Life/edit.txt", "new");
  write("Life/b/new.txt", "n");
  write("Life/a.txt", "a");
  fs::remove(assets() / "Life/gone.txt");
  EXPECT_EQ(vam.report_changes("Life", assets()), (ChangeReport{{"added", {"a.txt", "b/new.txt"}},
                                                                {"deleted", {"gone.txt"}},
                                                                {"modified", {"edit.txt"}}}));

  const long since = requests_seen();
  const Version saved = vam.save_asset("Life", assets());
  EXPECT_EQ(saved.name, "__UNPUBLISHED__");
  const auto form = last_form(since, "POST", "/versions");
  EXPECT_EQ(form.at("changes"), "file:changes.json");
  EXPECT_EQ(form.at("changed_files_tar"), "file:Life.tar.gz");
  const auto changes =
      utils::record::load_from_file_path<Changes>(assets() / "Life/.vam/changes.json");
  EXPECT_THAT(changes.added, UnorderedElementsAre("a.txt", "b/new.txt"));
  EXPECT_EQ(changes.modified_local_paths(), std::vector<std::string>{"edit.txt"});
  EXPECT_FALSE(archive_left("Life"));
  EXPECT_EQ(stored_version("Life"), saved.url);
  EXPECT_EQ(index_paths(vam, "Life", "__UNPUBLISHED__"),
            (std::set<std::string>{".vamignore", "keep.txt", "edit.txt", "a.txt", "b/new.txt"}));
  EXPECT_THAT(vam.report_changes("Life", assets())["modified"], IsEmpty());

  const Version published = vam.publish_asset_version("Life", "v2");
  EXPECT_EQ(published.name, "v2");
  vam.unlock_asset("Life", assets());
  EXPECT_EQ(stored_version("Life"), published.url);
  EXPECT_EQ(vam.get_current_version("Life", assets()), published.url);
  EXPECT_NE(published.url, first.url);
  EXPECT_THROW(vam.get_asset_lock_details("Life"), AssetLockDoesNotExistException);
}

TEST_F(AssetAuthoringTest, SaveAndPublishNamesTheVersionTheFolderWasAtBeforeTheChanges) {
  write("Quick/SuiteInfo", suite_info({"/x/Lib"}));
  write("Quick/f.txt", "1");
  auto vam = manager();
  const Version first = vam.create_asset(assets() / "Quick", IgnoreRules{}, "v1");
  write("Quick/f.txt", "2");
  const long since = requests_seen();
  const Version second = vam.save_and_publish_new_asset_version("Quick", assets(), "v2");
  EXPECT_EQ(second.name, "v2");
  const auto form = last_form(since, "POST", "/new_version");
  EXPECT_EQ(form.at("version_url"), first.url);
  EXPECT_EQ(form.at("version_name"), "v2");
  EXPECT_EQ(form.at("dependencies"), "Lib");
  EXPECT_EQ(stored_version("Quick"), second.url);
  EXPECT_TRUE(fs::exists(assets() / "Quick/.vam/changes.json"));
  EXPECT_FALSE(archive_left("Quick"));

  // A folder still at v1 while v2 is the latest: the request names v1, not the latest index
  // that the change calculation stores on the way.
  utils::record::dump_to_file_path(vam.client().get_index("Quick", "v1"),
                                   assets() / "Quick/.vam/index.json");
  write("Quick/f.txt", "3");
  const long again = requests_seen();
  try {
    vam.save_and_publish_new_asset_version("Quick", assets(), "v3");
  } catch (const AssetManagerException&) {
    // the service may refuse a base that is not the latest; the request is what matters here
  }
  EXPECT_EQ(last_form(again, "POST", "/new_version").at("version_url"), first.url);
}

TEST_F(AssetAuthoringTest, DependencyReportComparesSuiteInfoWithTheService) {
  write("Dep/SuiteInfo", suite_info({"/x/B", "/y/C"}));
  auto vam = manager();
  EXPECT_EQ(vam.check_dependencies("Dep", "1", assets()),
            (DependencyReport{{"existing_asset_dependencies", {"C", "D"}},
                              {"required_asset_dependencies", {"B", "C"}},
                              {"missing_asset_dependencies", {"B"}},
                              {"extra_asset_dependencies", {"D"}}}));
  // Not a VLF suite: only what the service lists; no folder needed.
  EXPECT_EQ(vam.check_dependencies("Gen", "g", assets()),
            (DependencyReport{{"existing_asset_dependencies", {"C"}},
                              {"required_asset_dependencies", {}},
                              {"missing_asset_dependencies", {}},
                              {"extra_asset_dependencies", {}}}));

  // Changing dependencies takes the lock.
  vam.client().lock_asset("Gen", vam.get_asset_version("Gen", "g").url);
  const VersionDependency dependency = vam.create_dependency({"Gen", "g"}, {"D", "d1"});
  EXPECT_EQ(dependency.depends_on_version.asset.name, "D");
  EXPECT_THAT(vam.check_dependencies("Gen", "g", assets())["existing_asset_dependencies"],
              ElementsAre("C", "D"));
  vam.delete_dependency({"Gen", "g"}, {"D", "d1"});
  EXPECT_THAT(vam.check_dependencies("Gen", "g", assets())["existing_asset_dependencies"],
              ElementsAre("C"));
  vam.client().unlock_asset("Gen");
  EXPECT_TRUE(vam.archive_asset("Gen").is_archived);
  EXPECT_FALSE(vam.unarchive_asset("Gen").is_archived);
}

TEST_F(AssetAuthoringTest, LocalFolderProblemsFailBeforeAnyRequest) {
  write("NoVam/f.txt", "f");
  write("NoIndex/.vam/other", "");
  write("Broken/.vam/index.json", "{\"asset_name\": \"Broken\"");
  auto vam = manager();
  const long since = requests_seen();
  const struct {
    std::string asset;
    std::string message;
  } cases[] = {
      {"Missing", (assets() / "Missing").string() + " is not a directory"},
      {"NoVam", "Invalid asset path: " + (assets() / "NoVam").string()},
      {"NoIndex", "No index found in path " + (assets() / "NoIndex" / ".vam").string()},
      {"Broken", ""},
  };
  // Each operation that works on an asset folder refuses these before its first request, and
  // writes nothing into them.
  const std::function<void(const std::string&)> operations[] = {
      [&](const std::string& a) { vam.lock_asset(a, assets()); },
      [&](const std::string& a) { vam.save_asset(a, assets()); },
      [&](const std::string& a) { vam.save_and_publish_new_asset_version(a, assets(), "v9"); },
      [&](const std::string& a) { vam.report_changes(a, assets()); },
  };
  for (const auto& c : cases) {
    for (const auto& operation : operations) {
      try {
        operation(c.asset);
        ADD_FAILURE() << c.asset << " was accepted";
      } catch (const AssetManagerException& error) {
        if (!c.message.empty()) {
          EXPECT_EQ(error.what(), c.message);
        }
      }
    }
    EXPECT_EQ(vam.get_current_version(c.asset, assets()), std::nullopt) << c.asset;
  }
  EXPECT_FALSE(fs::exists(assets() / "NoVam/.vam"));
  EXPECT_FALSE(fs::exists(assets() / "NoVam/.vamignore"));
  EXPECT_THROW(vam.save_asset("../assets", assets()), AssetManagerException);
  EXPECT_EQ(requests_seen(), since);
}

TEST_F(AssetAuthoringTest, ARefusedOrTimedOutUploadLeavesNoArchiveAndNoNewIndex) {
  write("Refused/f.txt", "f");
  sim_control({{"rest_override",
                {{"/assets",
                  {{"status", 400},
                   {"method", "POST"},
                   {"content_type", "application/problem+json"},
                   {"body", R"({"type": "error/illegal_tar", "title": "Illegal tar",
                                "detail": "The archive is refused", "status": 400})"}}}}}});
  auto vam = manager();
  EXPECT_THROW(vam.create_asset(assets() / "Refused"), IllegalTarException);
  EXPECT_FALSE(archive_left("Refused"));
  EXPECT_FALSE(fs::exists(assets() / "Refused/.vam/index.json"));

  test_support::SilentListener silent;
  silent.listen_unanswered();
  AssetManager stalled(AssetManagerConfig({.address = "127.0.0.1:" + std::to_string(silent.port()),
                                           .auth_token = kToken,
                                           .upload_timeout = std::chrono::seconds(1),
                                           .max_retries = 0}));
  try {
    stalled.create_asset(assets() / "Refused");
    ADD_FAILURE() << "the upload ended";
  } catch (const TimeoutException& error) {
    EXPECT_THAT(error.what(), HasSubstr("Failed to upload asset Refused. Request timed out"));
  }
  EXPECT_FALSE(archive_left("Refused"));
}

}  // namespace
}  // namespace asset_manager
