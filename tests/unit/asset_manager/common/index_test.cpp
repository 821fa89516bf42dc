#include "asset_manager/common/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "asset_manager/common/file_scan.h"
#include "os_faults.h"
#include "utils/json_text.h"
#include "utils/stop_check.h"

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
  std::set<fs::path> get_ignored_files(const fs::path& folder,
                                       const utils::StopCheck& /*stop*/ = {}) const override {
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
  // Three files below `root` (the ignore rules among them), and the index of them as they are.
  Index indexed_tree(const fs::path& root) {
    write(root, ".vamignore", "Results/");
    write(root, "top.txt", "top");
    write(root, "a/b/c.txt", "ccc");
    return Index(
        "A", kUrl,
        {entry_of(root, ".vamignore"), entry_of(root, "top.txt"), entry_of(root, "a/b/c.txt")});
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
    const Index index = indexed_tree(root);
    c.change(root);
    const Changes changes = index.find_changes(root, FixedIgnores(c.ignored));
    EXPECT_THAT(changes.added, ::testing::UnorderedElementsAreArray(c.added));
    EXPECT_THAT(paths(changes.deleted), ::testing::ElementsAreArray(c.deleted));
    EXPECT_THAT(paths(changes.modified), ::testing::ElementsAreArray(c.modified));
  }
}

TEST_F(IndexFolder, ALinkToAFileIsAFileAndALinkToAFolderIsNeitherFollowedNorAFile) {
  NUV_SKIP_UNLESS_SYMLINKS();
  const fs::path root = dir_ / "tree";
  const Index index = indexed_tree(root);
  write(dir_, "elsewhere/secret", "s");
  fs::create_directory_symlink(dir_ / "elsewhere", root / "dirlink");
  fs::create_symlink(root / "top.txt", root / "filelink");
  EXPECT_EQ(index.find_changes(root, FixedIgnores()), Changes({"filelink"}, {}, {}));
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

// ---- The index's JSON text without a document.

namespace json_text {

// What loading a text gave: the record text of the index, or the kind and text of the error.
struct Outcome {
  std::string kind;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.kind << ": " << o.text;
}

template <class Load>
Outcome outcome_of(Load load) {
  try {
    return {"index", record::dumps(load())};
  } catch (const ValidationError& error) {
    return {"validation", error.messages().dump()};
  } catch (const utils::JsonNestingError& error) {
    return {"nesting", error.what()};
  } catch (const Json::exception& error) {
    return {"json " + std::to_string(error.id), error.what()};
  }
}

const std::string kEntry =
    R"({"checksum": "da39a3ee5e6b4b0d3255bfef95601890afd80709", "local_path": "d/f.txt",)"
    R"( "remote_path": "/v/files/d/f.txt", "size": 12})";

// An index text with `entries` as the text of its list.
std::string index_with(const std::string& entries) {
  return R"({"asset_name": "A", "version_url": "/v", "entries": )" + entries + "}";
}
// An index text of one entry whose `key` holds `value` (the text of a JSON value), or lacks the
// key when `value` is empty.
std::string entry_with(const std::string& key, const std::string& value) {
  Json entry = Json::parse(kEntry);
  if (value.empty()) {
    entry.erase(key);
  } else {
    entry[key] = Json::parse(value);
  }
  return index_with("[" + entry.dump() + "]");
}

}  // namespace json_text

TEST(IndexJson, ParseAgreesWithTheRecordLoad) {
  using json_text::entry_with;
  using json_text::index_with;
  using json_text::kEntry;
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string cases[] = {
      // Good: unknown keys (with nested values) skipped, escapes, key order free, repeated keys.
      R"({"extra": {"entries": [1, {"local_path": 5}], "x": [[[]]]}, "version_url":)"
      R"( "https://h.example:8443/v?q#f", "asset_name": "caf\u00e9 \"q\" \\ \ud834\udd1e",)"
      R"( "entries": [)" +
          kEntry +
          R"(, {"size": 3.0, "checksum": "", "remote_path": "r", "local_path":)"
          R"( "a\u0001b", "more": {"size": "no"}}]})",
      index_with("[]"),
      R"({"asset_name": "A", "version_url": "/v", "entries": 5, "entries": [)" + kEntry + "]}",
      R"({"asset_name": 5, "asset_name": "A", "version_url": "/v", "entries": []})",
      "\xEF\xBB\xBF" + index_with("[]"),
      // One field wrong.
      R"({"version_url": "/v", "entries": []})",
      R"({"asset_name": "A", "entries": []})",
      R"({"asset_name": "A", "version_url": "/v"})",
      R"({"asset_name": null, "version_url": null, "entries": null})",
      R"({"asset_name": ["A"], "version_url": {"u": 1}, "entries": {"e": []}})",
      R"({"asset_name": true, "version_url": 5, "entries": "x"})",
      R"({"asset_name": "A", "version_url": "v", "entries": []})",
      R"({"asset_name": "A", "version_url": "http://h x/", "entries": []})",
      R"({"asset_name": "A", "version_url": "", "entries": []})",
      R"({"asset_name": "A", "version_url": "/v", "entries": [], "asset_name": null})",
      // Entries wrong.
      index_with("[null, 5, [1, 2], {}, \"e\"]"),
      index_with("[" + kEntry + ", " + kEntry + ", {}, " + kEntry + ", " + kEntry + ", " + kEntry +
                 ", " + kEntry + ", " + kEntry + ", " + kEntry + ", " + kEntry + ", " + kEntry +
                 ", {\"size\": null}]"),
      entry_with("checksum", ""),
      entry_with("local_path", ""),
      entry_with("local_path", R"({"a": [1, {"b": 2}]})"),
      entry_with("local_path", "null"),
      entry_with("local_path", R"("a/../../x")"),
      entry_with("local_path", R"("/etc/passwd")"),
      entry_with("local_path", R"("")"),
      entry_with("remote_path", "[]"),
      entry_with("checksum", "7"),
      entry_with("size", R"("1")"),
      entry_with("size", "true"),
      entry_with("size", "3.5"),
      entry_with("size", "-4"),
      entry_with("size", "1e3"),
      entry_with("size", "9223372036854775807"),
      entry_with("size", "9223372036854775808"),
      entry_with("size", "-9223372036854775809"),
      entry_with("size", "[1]"),
      index_with(R"([{"local_path": "/x", "size": "s"}])"),
      // Not an index object.
      "[]",
      "5",
      "\"index\"",
      "null",
      // Not JSON, or too deep.
      "",
      R"({"asset_name": "A")",
      index_with("[]") + " x",
      entry_with("size", "1") + "}",
      index_with("[1e400]"),
      R"({"asset_name": "A", "version_url": "/v", "entries": [], "x": )" + deep + "}",
      R"({"asset_name": "A\u12")",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 300));
    const json_text::Outcome expected =
        json_text::outcome_of([&] { return record::loads<Index>(text); });
    EXPECT_EQ(json_text::outcome_of([&] { return parse_index_json(text); }), expected);
  }
  // The reference itself says what the cases are about.
  EXPECT_EQ(
      json_text::outcome_of([&] { return parse_index_json(entry_with("checksum", "")); }),
      (json_text::Outcome{
          "validation", R"({"entries":{"0":{"checksum":["Missing data for required field."]}}})"}));
}

TEST(IndexJson, WriteGivesTheRecordTextEntryByEntry) {
  const std::string tricky[] = {
      "plain/name.txt",
      "caf\xC3\xA9/\xE6\x96\x87\xE4\xBB\xB6 \xF0\x9D\x84\x9E.txt",  // 2, 3 and 4 byte sequences
      "quote \" and back\\slash and /slash",
      std::string("control \x01\x1f\x7f \b\f\n\r\t end"),
      std::string("nul \0 inside", 12),
      "invalid \xFF\xC3 utf-8 \xED\xA0\x80",
  };
  std::vector<IndexEntry> entries;
  for (const std::string& name : tricky) {
    entries.emplace_back(name, "/v/files/" + name, static_cast<std::int64_t>(name.size()), name);
  }
  entries.emplace_back("negative", "r", -9223372036854775807LL - 1, "c");
  const Index indexes[] = {
      Index(),
      Index("A", "/v", {}),
      Index("\xE2\x82\xAC \"name\"\\", "https://h/v\x01", entries),
  };
  for (const Index& index : indexes) {
    std::ostringstream out;
    write_index_json(out, index);
    EXPECT_EQ(out.str(), record::dumps(index));
  }
  // What is written reads back (the names that are valid local paths in valid UTF-8).
  std::ostringstream out;
  const Index valid("A", "/v", std::vector<IndexEntry>(entries.begin(), entries.begin() + 4));
  write_index_json(out, valid);
  EXPECT_EQ(parse_index_json(out.str()), valid);

  std::ostringstream failing;
  failing.setstate(std::ios::badbit);
  EXPECT_THROW(write_index_json(failing, valid), std::ios_base::failure);
}

TEST_F(IndexFolder, LoadIndexFileReadsLikeTheText) {
  std::string text = R"({"asset_name": "A", "entries": [)";
  // Enough entries that the key counting runs over several blocks and meets a key cut by one.
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) text += ", ";
    text += R"({"checksum": "c", "local_path": "dir/file_)" + std::to_string(i) +
            R"(.txt", "remote_path": "/v/files/f", "size": )" + std::to_string(i) + "}";
  }
  text += R"(], "version_url": "/v"})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"many entries", text},
      {"bad entry", json_text::entry_with("size", R"("x")")},
      {"not JSON", text.substr(0, text.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir_, "index.json", c.text);
    EXPECT_EQ(json_text::outcome_of([&] { return load_index_file(dir_ / "index.json"); }),
              json_text::outcome_of([&] { return record::loads<Index>(c.text); }));
  }
  EXPECT_EQ(load_index_file([&] {
              write(dir_, "many.json", text);
              return dir_ / "many.json";
            }())
                .entries.size(),
            3000u);
  EXPECT_THROW(load_index_file(dir_ / "absent.json"), fs::filesystem_error);
  EXPECT_THROW(load_index_file(dir_), fs::filesystem_error);
}

// ---- Stopping a comparison.

TEST_F(IndexFolder, FindChangesEndsWhenItsStopCheckSaysSo) {
  std::vector<IndexEntry> entries;
  for (int i = 0; i < 20; ++i) {
    const std::string local = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    write(dir_, local, "content " + std::to_string(i));
    entries.push_back(entry_of(dir_, local));
  }
  const Index index("A", kUrl, entries);
  // Stops on its n-th question; asked from several threads at once.
  const auto stop_after = [](int n, std::shared_ptr<std::atomic<int>> asked) {
    return utils::StopCheck([n, asked] { return asked->fetch_add(1) >= n; });
  };
  for (const int n : {0, 1, 10, 25, 39}) {
    SCOPED_TRACE(n);
    auto asked = std::make_shared<std::atomic<int>>(0);
    EXPECT_THROW(index.find_changes(dir_, FixedIgnores(), stop_after(n, asked)),
                 utils::StoppedError);
  }
  // Asked between files in the walk and in the comparison: more than once per file.
  auto asked = std::make_shared<std::atomic<int>>(0);
  const Changes unchanged = index.find_changes(dir_, FixedIgnores(), stop_after(1000, asked));
  EXPECT_EQ(unchanged, Changes());
  EXPECT_GE(asked->load(), 40);
  // Stopped before anything is read: a folder that does not exist is not even listed.
  EXPECT_THROW(index.find_changes(dir_ / "missing", FixedIgnores(), [] { return true; }),
               utils::StoppedError);

  write(dir_, entries[0].local_path, "content X");  // the size of "content 0"
  write(dir_, entries[1].local_path, "changed size");
  const fs::directory_entry same_size(dir_ / entries[0].local_path);
  const fs::directory_entry other_size(dir_ / entries[1].local_path);
  const auto stopped = [] { return true; };
  EXPECT_THROW(entries[0].is_modified(same_size, stopped), utils::StoppedError);
  EXPECT_TRUE(entries[1].is_modified(other_size, stopped));  // the size alone decides
}

TEST_F(IndexFolder, GivenUpIndexMovesItsEntriesIntoTheChanges) {
  write(dir_, "keep.txt", "keep");
  write(dir_, "mod.txt", "mod");
  write(dir_, "new.txt", "new");
  const IndexEntry kept = entry_of(dir_, "keep.txt");
  const IndexEntry modified("mod.txt", "/v/files/mod.txt", 3, std::string(40, 'a'));
  const IndexEntry deleted("gone.txt", "/v/files/gone.txt", 1, std::string(40, 'b'));
  Index index("A", kUrl, {deleted, kept, modified});
  const Changes copied = index.find_changes(dir_, FixedIgnores());
  const Changes moved = std::move(index).find_changes(dir_, FixedIgnores());
  EXPECT_EQ(moved, copied);
  EXPECT_EQ(moved, Changes({"new.txt"}, {deleted}, {modified}));
  EXPECT_TRUE(index.entries.empty());  // NOLINT(bugprone-use-after-move): given up on purpose
}

#ifndef _WIN32
TEST_F(IndexFolder, FileNameWithBackslashIsComparedAsWalked) {
  // On POSIX "a\b" is one name; its local path is "a/b", and the file compared must be the
  // walked one, not a/b.
  write(dir_, "a\\b", "walked");
  const Index index("A", kUrl, {IndexEntry("a/b", "r", 6, calculate_checksum(dir_ / "a\\b"))});
  EXPECT_EQ(index.find_changes(dir_, FixedIgnores()), Changes());
}
#endif

}  // namespace
}  // namespace asset_manager
