#include "platform/folder_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "long_paths.h"
#include "os_faults.h"
#include "platform/safe_folder.h"
#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::map<std::string, ListedKind> kinds_in(const fs::path& folder) {
  std::map<std::string, ListedKind> out;
  FolderListing listing(folder);
  while (const std::optional<ListedEntry> entry = listing.next()) {
    EXPECT_EQ(entry->path, folder / fs::path(std::u8string(entry->name.begin(), entry->name.end())))
        << entry->name;
    out[entry->name] = entry->kind;
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& [name, kind] : kinds_in(folder)) out.push_back(name);
  return out;
}

TEST(FolderListing, GivesEveryEntryOnceWithItsKindAndPath) {
  test_support::TempFolder tmp;
  tmp.write("a.txt", "x");
  tmp.write("sub/inner", "x");
  tmp.write(fs::path(u8"\u00e9t\u00e9.txt"), "x");  // UTF-8 names come back as UTF-8
  std::map<std::string, ListedKind> expected = {{"a.txt", ListedKind::kFile},
                                                {"sub", ListedKind::kFolder},
                                                {"\xc3\xa9t\xc3\xa9.txt", ListedKind::kFile}};
  if (test_support::kCanMakeSymlinks) {
    fs::create_symlink(tmp.path() / "a.txt", tmp.path() / "to-file");
    fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
    expected["to-file"] = ListedKind::kLink;
    expected["dangling"] = ListedKind::kLink;
  }
  EXPECT_EQ(kinds_in(tmp.path()), expected);
}

TEST(FolderListing, AFolderThatCannotBeListedThrowsWithAPortableCode) {
  test_support::TempFolder tmp;
  tmp.write("file", "x");
  const struct {
    const char* name;
    std::errc code;
  } cases[] = {{"missing", std::errc::no_such_file_or_directory},
               {"file", std::errc::not_a_directory}};
  for (const auto& c : cases) {
    try {
      FolderListing listing(tmp.path() / c.name);
      ADD_FAILURE() << c.name << " was listed";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.what();
      EXPECT_EQ(error.path1(), tmp.path() / c.name);
    }
  }
}

// The entry a name leads to, spelt as the folder holds it: the volume's own rule decides whether
// another spelling finds it.
TEST(FolderListing, LookUpGivesTheFoldersOwnSpelling) {
  test_support::TempFolder tmp;
  tmp.write("Data/X.csv", "x");
#ifdef _WIN32
  constexpr bool kVolumeIgnoresCase = true;
#else
  constexpr bool kVolumeIgnoresCase = false;
#endif
  const struct {
    const char* name;
    std::optional<std::string> found;
    ListedKind kind;
  } cases[] = {
      {"Data", "Data", ListedKind::kFolder},
      {"DATA", kVolumeIgnoresCase ? std::optional<std::string>("Data") : std::nullopt,
       ListedKind::kFolder},
      {"missing", std::nullopt, ListedKind::kUnknown},
      {".", std::nullopt, ListedKind::kUnknown},
      {"..", std::nullopt, ListedKind::kUnknown},
      {"Data/X.csv", std::nullopt, ListedKind::kUnknown},  // one element only
      {"D*", std::nullopt, ListedKind::kUnknown},          // no wildcard is expanded
  };
  for (const auto& c : cases) {
    const std::optional<ListedEntry> entry = look_up(tmp.path(), c.name);
    ASSERT_EQ(entry.has_value(), c.found.has_value()) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.found) << c.name;
    EXPECT_EQ(entry->path, tmp.path() / *c.found) << c.name;
    EXPECT_EQ(entry->kind, c.kind) << c.name;
  }
  const std::optional<ListedEntry> file = look_up(tmp.path() / "Data", "X.csv");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, ListedKind::kFile);
}

// MinGW-w64's own listing gives the working directory's entries for such a folder, and its
// remove_all removes nothing of it; the listing and SafeFolder take it like any other.
TEST(LongPaths, AFolderDeeperThanMaxPathIsListedWrittenAndRemovedWhole) {
  test_support::TempFolder tmp;
  const fs::path deep =
      test_support::path_of_length(tmp.path() / "deep", test_support::kLongPathLength);
  ASSERT_EQ(deep.native().size(), test_support::kLongPathLength);
  fs::create_directories(deep);
  std::ofstream(deep / "f.txt", std::ios::binary) << "deep";
  const test_support::InFolder elsewhere(tmp.path());  // what the wrong listing would show
  tmp.write("not-below", "x");

  EXPECT_THAT(names_in(deep), ElementsAre("f.txt"));
  ASSERT_TRUE(look_up(deep, "f.txt").has_value());

  // Down to it one name at a time, written, renamed and listed there.
  SafeFolder folder = SafeFolder::open_root(tmp.path(), false);
  for (const auto& element : deep.lexically_relative(tmp.path())) {
    folder = folder.child(element.string(), ChildMode::kCreate);
  }
  TempFile written = folder.create_temporary();
  written.write("written", folder.path() / "g.txt");
  written.commit("g.txt");
  folder.rename("g.txt", "h.txt");
  EXPECT_THAT(folder.list(), UnorderedElementsAre("f.txt", "h.txt"));
  EXPECT_EQ(folder.file_size("h.txt"), 7u);
  EXPECT_TRUE(folder.remove_file("h.txt"));

  // A tree of folders alone that deep is removed whole; one with a file at the bottom is kept.
  const fs::path empty_bottom = test_support::path_of_length(tmp.path() / "folders", 500);
  fs::create_directories(empty_bottom);
  fs::create_directories(tmp.path() / "folders" / "side");
  const SafeFolder root = SafeFolder::open_root(tmp.path(), false);
  EXPECT_FALSE(root.remove_tree_without_files("deep"));
  EXPECT_TRUE(fs::exists(deep / "f.txt"));
  EXPECT_TRUE(root.remove_tree_without_files("folders"));
  EXPECT_FALSE(fs::exists(tmp.path() / "folders"));
  EXPECT_TRUE(fs::exists(tmp.path() / "not-below"));
  test_support::remove_tree(tmp.path() / "deep");
  EXPECT_FALSE(fs::exists(tmp.path() / "deep"));
}

}  // namespace
}  // namespace platform
