#include "asset_manager/common/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "asset_manager/common/file_scan.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using utils::record::Json;
using utils::record::ValidationError;
namespace record = utils::record;

constexpr const char* kUrl = "/api/v1/assets/a/versions/1";

// Ignore rules as a fixed list of local paths below the folder.
class FixedIgnores : public IgnoredFileFinder {
 public:
  explicit FixedIgnores(std::vector<std::string> locals = {}) : locals_(std::move(locals)) {}
  std::set<fs::path> get_ignored_files(const fs::path& folder) const override {
    std::set<fs::path> out;
    for (const auto& local : locals_) {
      if (fs::exists(fs::symlink_status(folder / local))) out.insert(folder / local);
    }
    return out;
  }

 private:
  std::vector<std::string> locals_;
};

class IndexFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("index_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& root, const std::string& local, const std::string& bytes) {
    const fs::path path = root / local;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  IndexEntry entry_of(const fs::path& root, const std::string& local) {
    const fs::path path = root / local;
    return IndexEntry(local, get_remote_path(local, kUrl),
                      static_cast<std::int64_t>(fs::file_size(path)), calculate_checksum(path));
  }
  static std::vector<std::string> paths(const std::vector<IndexEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.local_path);
    return out;
  }

  fs::path dir_;
};

TEST_F(IndexFolder, FindChangesOnFixtureTrees) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> ignored;
    std::vector<std::string> added;
    std::vector<std::string> deleted;
    std::vector<std::string> modified;
  };
  const auto same_size = [this](const fs::path& root) { write(root, "a/b/c.txt", "CCC"); };
  const Case cases[] = {
      {"untouched, timestamps moved",
       [](const fs::path& root) {
         fs::last_write_time(root / "top.txt",
                             fs::file_time_type::clock::now() + std::chrono::hours(5));
       },
       {},
       {},
       {},
       {}},
      {"size change",
       [this](const fs::path& root) { write(root, "top.txt", "longer"); },
       {},
       {},
       {},
       {"top.txt"}},
      {"same size content change", same_size, {}, {}, {}, {"a/b/c.txt"}},
      {"added and deleted",
       [this](const fs::path& root) {
         write(root, "a/new.txt", "n");
         fs::remove(root / "top.txt");
       },
       {},
       {"a/new.txt"},
       {"top.txt"},
       {}},
      {"ignored but indexed is deleted; ignored new file is nothing",
       [this](const fs::path& root) { write(root, "Results/r.png", "r"); },
       {"a/b/c.txt", "Results/r.png"},
       {},
       {"a/b/c.txt"},
       {}},
      {"client folder never counts",
       [this](const fs::path& root) {
         write(root, ".vam/index.json", "{}");
         write(root, ".vam/changes.json", "{}");
       },
       {".vam/index.json", ".vam/changes.json"},
       {},
       {},
       {}},
      {"links are files and are not followed",
       [this](const fs::path& root) {
         write(dir_, "elsewhere/secret", "s");
         fs::create_directory_symlink(dir_ / "elsewhere", root / "dirlink");
         fs::create_symlink(root / "top.txt", root / "filelink");
       },
       {},
       {"dirlink", "filelink"},
       {},
       {}},
      {"everything gone",
       [](const fs::path& root) {
         fs::remove_all(root / "a");
         fs::remove(root / "top.txt");
         fs::remove(root / ".vamignore");
       },
       {},
       {},
       {".vamignore", "top.txt", "a/b/c.txt"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / ("case" + std::to_string(n++));
    write(root, ".vamignore", "Results/");
    write(root, "top.txt", "top");
    write(root, "a/b/c.txt", "ccc");
    const Index index(
        "A", kUrl,
        {entry_of(root, ".vamignore"), entry_of(root, "top.txt"), entry_of(root, "a/b/c.txt")});
    c.change(root);
    const Changes changes = index.find_changes(root, FixedIgnores(c.ignored));
    EXPECT_THAT(changes.added, ::testing::UnorderedElementsAreArray(c.added));
    EXPECT_THAT(paths(changes.deleted), ::testing::ElementsAreArray(c.deleted));
    EXPECT_THAT(paths(changes.modified), ::testing::ElementsAreArray(c.modified));
  }
}

TEST_F(IndexFolder, ModifiedTestComparesSizeBeforeChecksum) {
  write(dir_, "f", "abc");
  const fs::directory_entry file(dir_ / "f");
  const std::string sha = calculate_checksum(dir_ / "f");
  EXPECT_FALSE(IndexEntry("f", "r", 3, sha).is_modified(file));
  EXPECT_TRUE(IndexEntry("f", "r", 4, sha).is_modified(file));  // right checksum, wrong size
  EXPECT_TRUE(IndexEntry("f", "r", 3, std::string(40, '0')).is_modified(file));
  // A duplicated local path: the later entry is the one compared; only it can be deleted.
  const Index twice("A", kUrl,
                    {IndexEntry("f", "old", 9, sha), IndexEntry("f", "new", 3, sha),
                     IndexEntry("g", "g", 1, sha), IndexEntry("g", "g2", 2, sha)});
  const Changes changes = twice.find_changes(dir_, FixedIgnores());
  EXPECT_TRUE(changes.modified.empty());
  ASSERT_EQ(changes.deleted.size(), 1u);
  EXPECT_EQ(changes.deleted[0].remote_path, "g2");
  EXPECT_THROW(twice.find_changes(dir_ / "missing", FixedIgnores()), fs::filesystem_error);
}

TEST_F(IndexFolder, ApplyChangesBuildsTheNextVersion) {
  write(dir_, "new.txt", "new");
  write(dir_, "mod.txt", "modified");
  const Index before("A", kUrl,
                     {IndexEntry("del.txt", "/v0/files/del.txt", 1, std::string(40, 'a')),
                      IndexEntry("mod.txt", "/v0/files/mod.txt", 2, std::string(40, 'b')),
                      IndexEntry("keep.txt", "/v0/files/keep.txt", 3, std::string(40, 'c'))});
  Index index = before;
  const Changes changes({"new.txt"}, {before.entries[0]}, {before.entries[1]});
  index.apply_changes(changes, "/v2", dir_);
  EXPECT_EQ(index.version_url, "/v2");
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries[0],
            IndexEntry("new.txt", "/v2/files/new.txt", 3, calculate_checksum(dir_ / "new.txt")));
  EXPECT_EQ(index.entries[1],
            IndexEntry("mod.txt", "/v2/files/mod.txt", 8, calculate_checksum(dir_ / "mod.txt")));
  EXPECT_EQ(index.entries[2], before.entries[2]);

  const struct {
    const char* name;
    Changes changes;
  } failures[] = {
      {"added file missing", Changes({"absent.txt"}, {}, {})},
      {"modified not indexed", Changes({}, {}, {IndexEntry("x", "", 0, "")})},
      {"deleted not indexed", Changes({}, {IndexEntry("x", "", 0, "")}, {})},
      {"added path climbs out", Changes({"../outside.txt"}, {}, {})},
      {"added path absolute", Changes({(dir_ / "new.txt").string()}, {}, {})},
  };
  write(dir_.parent_path(), "outside.txt", "must not be read");
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    Index target = before;
    EXPECT_ANY_THROW(target.apply_changes(f.changes, "/v3", dir_));
    EXPECT_EQ(target.entries, before.entries);
    EXPECT_EQ(target.version_url, "/v3");
  }
  Index target = before;
  EXPECT_THROW(target.apply_changes(Changes({"../outside.txt"}, {}, {}), "/v3", dir_),
               UnsafeLocalPathError);
  fs::remove(dir_.parent_path() / "outside.txt");
}

TEST(Changes, CombineFourPasses) {
  const auto e = [](const std::string& path, const std::string& tag) {
    return IndexEntry(path, tag, 1, std::string(40, '0'));
  };
  const Changes first({"a_added", "b_then_modified", "c_then_deleted"},
                      {e("d_deleted", "1"), e("e_deleted_then_added", "1")},
                      {e("f_modified", "1"), e("g_modified_then_modified", "1"),
                       e("h_modified_then_deleted", "1")});
  const Changes second(
      {"a_added", "e_deleted_then_added", "i_new"},
      {e("c_then_deleted", "2"), e("h_modified_then_deleted", "2"), e("j_deleted", "2")},
      {e("b_then_modified", "2"), e("g_modified_then_modified", "2"), e("k_modified", "2")});
  const CombinedChanges combined = first.combine(second);
  EXPECT_THAT(combined.changes.added, ElementsAre("a_added", "b_then_modified", "i_new"));
  EXPECT_EQ(combined.changes.modified,
            (std::vector<IndexEntry>{e("f_modified", "1"), e("g_modified_then_modified", "1"),
                                     e("e_deleted_then_added", "1"), e("k_modified", "2")}));
  EXPECT_EQ(combined.changes.deleted,
            (std::vector<IndexEntry>{e("h_modified_then_deleted", "1"), e("d_deleted", "1"),
                                     e("j_deleted", "2")}));
  EXPECT_THAT(combined.add_to_s3, ElementsAre("b_then_modified", "g_modified_then_modified",
                                              "e_deleted_then_added", "i_new", "k_modified"));
  EXPECT_THAT(combined.delete_from_s3, ElementsAre("c_then_deleted", "h_modified_then_deleted"));
  EXPECT_THAT(first.all_paths(), ::testing::Contains("e_deleted_then_added"));
}

TEST(IndexRecords, LoadDumpAndMalformedInput) {
  const std::string text =
      R"({"asset_name": "A", "entries": [{"checksum": "da39a3ee5e6b4b0d3255bfef95601890afd80709",)"
      R"( "local_path": ".vamignore", "remote_path": "/v/files/.vamignore", "size": 0}, {"checksum":)"
      R"( "x", "local_path": "caf\u00e9/b", "remote_path": "/v/files/caf\u00e9/b", "size": 5}],)"
      R"( "version_url": "/v"})";
  const Index index = record::loads<Index>(text);
  EXPECT_EQ(record::dumps(index), text);
  EXPECT_EQ(index.get_ignore_rules_entry()->remote_path, "/v/files/.vamignore");
  EXPECT_EQ(index.find_entry("caf\xC3\xA9/b")->size, 5);
  EXPECT_FALSE(index.get_entry("CAF\xC3\xA9/b").has_value());
  EXPECT_FALSE(Index("A", "/v", {}).get_ignore_rules_entry().has_value());
  EXPECT_EQ(record::dumps(Index()), R"({"asset_name": null, "entries": [], "version_url": null})");
  EXPECT_EQ(index.entries[1].text(), "IndexEntry<caf\xC3\xA9/b>");
  EXPECT_TRUE(IndexEntry("B", "", 0, "") < IndexEntry("a", "", 0, ""));

  const Changes changes = record::loads<Changes>("{}");
  EXPECT_EQ(changes, Changes());
  EXPECT_EQ(record::dumps(changes), R"({"added": [], "deleted": [], "modified": []})");

  const std::string entry =
      R"({"local_path": "a", "remote_path": "r", "size": 1, "checksum": "c"})";
  const struct {
    const char* name;
    std::function<void()> load;
    const char* error_pointer;
  } bad[] = {
      {"missing version_url", [] { record::loads<Index>(R"({"asset_name": "A", "entries": []})"); },
       "/version_url"},
      {"version_url not a url",
       [] { record::loads<Index>(R"({"asset_name": "A", "version_url": "v", "entries": []})"); },
       "/version_url"},
      {"entries null",
       [] { record::loads<Index>(R"({"asset_name": "A", "version_url": "/v", "entries": null})"); },
       "/entries"},
      {"entry lacks checksum",
       [] {
         record::loads<Index>(R"({"asset_name": "A", "version_url": "/v", "entries": [{)"
                              R"("local_path": "a", "remote_path": "r", "size": 1}]})");
       },
       "/entries/0/checksum"},
      {"size as text",
       [] {
         record::loads<IndexEntry>(
             R"({"local_path": "a", "remote_path": "r", "size": "1", "checksum": "c"})");
       },
       "/size"},
      {"local path climbs out",
       [] {
         record::loads<IndexEntry>(
             R"({"local_path": "a/../../x", "remote_path": "r", "size": 1, "checksum": "c"})");
       },
       "/local_path"},
      {"local path absolute",
       [] {
         record::loads<IndexEntry>(
             R"({"local_path": "/etc/passwd", "remote_path": "r", "size": 1, "checksum": "c"})");
       },
       "/local_path"},
      {"added path climbs out", [] { record::loads<Changes>(R"({"added": ["ok", ".."]})"); },
       "/added/1"},
      {"added not a list", [] { record::loads<Changes>(R"({"added": "a"})"); }, "/added"},
      {"deleted holds text", [] { record::loads<Changes>(R"({"deleted": ["a"]})"); }, "/deleted/0"},
      {"modified null", [] { record::loads<Changes>(R"({"modified": null})"); }, "/modified"},
      {"changes as array", [] { record::loads<Changes>("[]"); }, "/_schema"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      c.load();
      ADD_FAILURE() << "loaded";
    } catch (const ValidationError& error) {
      EXPECT_TRUE(error.messages().contains(Json::json_pointer(c.error_pointer)))
          << error.messages().dump();
    }
  }
  EXPECT_NO_THROW(record::loads<IndexEntry>(entry));
  EXPECT_THROW(record::loads<Index>("{\"asset_name\": \"A\""), Json::parse_error);
}

}  // namespace
}  // namespace asset_manager
