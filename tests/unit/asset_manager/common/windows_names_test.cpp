#include "asset_manager/common/windows_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/record.h"

namespace asset_manager {
namespace {

using ::testing::HasSubstr;
using utils::record::Json;
using utils::record::ValidationError;

std::vector<IndexEntry> entries_of(const std::vector<std::string>& paths) {
  std::vector<IndexEntry> entries;
  for (const auto& path : paths) {
    entries.emplace_back(path, "/v/files/" + path, 1, std::string(40, '0'));
  }
  return entries;
}

TEST(WindowsNameProblem, RefusesWhatWindowsCannotHoldAndNothingElse) {
  const struct {
    const char* element;
    const char* reason;  // nullptr: Windows holds it
  } cases[] = {
      // Names Windows holds, some close to a refused one.
      {"a", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {".vamignore", nullptr},
      {" leading space", nullptr},
      {"x.con", nullptr},
      {"CON1", nullptr},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"console.txt", nullptr},
      {"COM\xC2\xB9x", nullptr},
      {"COM\xC2\xB4", nullptr},  // an acute accent, not a superscript digit
      {"\xC3\xA4rger", nullptr},
      {"name.with.dots", nullptr},
      // Devices: any case, any extension, spaces before the extension, the superscript ports.
      {"CON", "names the device CON"},
      {"con", "names the device CON"},
      {"Con.txt", "names the device CON"},
      {"nul.tar.gz", "names the device NUL"},
      {"prn", "names the device PRN"},
      {"AUX ", "names the device AUX"},
      {"COM0", "names the device COM0"},
      {"com1", "names the device COM1"},
      {"COM9 .log", "names the device COM9"},
      {"lpt9.log", "names the device LPT9"},
      {"COM\xC2\xB9", "names the device COM\xC2\xB9"},
      {"lpt\xC2\xB3.txt", "names the device LPT\xC2\xB3"},
      {"LPT\xC2\xB2", "names the device LPT\xC2\xB2"},
      {"conin$", "names the device CONIN$"},
      {"CONOUT$.x", "names the device CONOUT$"},
      // Names the Win32 layer changes on the way to the disk.
      {"a.", "ends with a dot"},
      {"a...", "ends with a dot"},
      {"a ", "ends with a space"},
      {"a. ", "ends with a space"},
      // Streams and forbidden characters.
      {"a:b", "alternate data stream"},
      {"file.txt:stream:$DATA", "alternate data stream"},
      {"a<b", "holds \"<\", which Windows forbids in names"},
      {"a>b", "holds \">\""},
      {"a\"b", "holds \"\\\"\""},
      {"a|b", "holds \"|\""},
      {"a?b", "holds \"?\""},
      {"a*", "holds \"*\""},
      {"a\\b", "holds \"\\\\\""},
      {"a\x01z", "holds the control character U+0001"},
      {"a\tb", "holds the control character U+0009"},
      {"\x1f", "holds the control character U+001F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("element ") + c.element);
    const auto problem = windows_name_problem(c.element);
    if (c.reason == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_THAT(*problem, HasSubstr(c.reason));
    }
  }
}

TEST(WindowsPathProblem, NamesTheFirstRefusedElement) {
  const struct {
    const char* path;
    const char* problem;  // nullptr: none
  } cases[] = {
      {"a/b/c.txt", nullptr},
      {"./a//b", nullptr},
      {"Scripts/con/x.txt", "\"con\" names the device CON"},
      {"a/NUL.txt", "\"NUL.txt\" names the device NUL"},
      // "\" separates nothing in a local path: Windows would write "back" and "slash.txt" in it.
      {"back\\slash.txt", "\"back\\\\slash.txt\" holds \"\\\\\", which Windows forbids in names"},
      {"dir./x", "\"dir.\" ends with a dot, which Windows drops"},
      {"a/b /c:d", "\"b \" ends with a space, which Windows drops"},
      {"a/x\x01", "\"x\\u0001\" holds the control character U+0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto problem = windows_path_problem(c.path);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(*problem, c.problem);
    }
  }
}

TEST(WindowsPathKey, ResolvesElementsAndFoldsCaseKeepingTheLength) {
  const struct {
    const char* path;
    std::string key;
  } cases[] = {
      {"A//b/./C.TXT", std::string("a\0b\0c.txt", 9)},
      {"a\\B", "a\\b"},                                                          // one element
      {"\xC3\x80\xC3\x89\xC3\x9E\xC3\x97", "\xC3\xA0\xC3\xA9\xC3\xBE\xC3\x97"},  // ÀÉÞ, × kept
      {"\xC5\xB8\xC4\x80\xC5\x81\xC5\xBD", "\xC3\xBF\xC4\x81\xC5\x82\xC5\xBE"},  // ŸĀŁŽ
      {"\xC3\x9F", "\xC3\x9F"},  // ß has no single upper case of its own length
      {"\xCE\x86\xCE\xA3\xCF\x82\xCE\x8F", "\xCE\xAC\xCF\x83\xCF\x83\xCF\x8E"},  // ΆΣςΏ
      {"\xD0\x80\xD0\xAF", "\xD1\x90\xD1\x8F"},                                  // ЀЯ
      {"\xE6\x97\xA5", "\xE6\x97\xA5"},  // other scripts exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_path_key(c.path), c.key);
  }
}

TEST(FindWindowsCollisions, SamePathsApartOnlyByCaseAndFilesNamedAsFolders) {
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::vector<WindowsCollision> expected;
  } cases[] = {
      {"case of the file name", {"A/x", "b", "a/x"}, {{0, 2, false}}},
      {"case of the last letter", {"dir/File.TXT", "dir/file.txt"}, {{0, 1, false}}},
      {"a shared folder spelt two ways", {"A/x", "a/y"}, {}},
      {"one folder in two places", {"x/A", "y/a"}, {}},
      {"an exact repeat", {"a/x", "a/x"}, {}},
      {"repeats of each spelling", {"A/x", "a/x", "A/x"}, {{0, 1, false}}},
      {"one file however written", {"a/b", "a//b", "./a/b"}, {}},
      {"a file named as another's folder", {"A", "a/x"}, {{0, 1, true}}},
      {"a folder named as a later file", {"a/x", "A"}, {{0, 1, true}}},
      {"a deeper folder", {"s/Sub", "s/sub/deep/f"}, {{0, 1, true}}},
      // "a!" sorts between "a" and "a/x" when "/" separates the keys.
      {"a name that sorts between", {"A", "a!", "a/x"}, {{0, 2, true}}},
      {"file and folder spelt alike", {"a", "a/x"}, {}},
      {"Latin-1", {"\xC3\x84rger.txt", "\xC3\xA4rger.txt"}, {{0, 1, false}}},
      {"Greek sigma forms", {"\xCE\xA3", "\xCF\x82", "\xCF\x83"}, {{0, 1, false}, {0, 2, false}}},
      {"Cyrillic", {"\xD0\x9F", "\xD0\xBF"}, {{0, 1, false}}},
      {"sharp s is not SS",
       {"stra\xC3\x9F"
        "e",
        "STRASSE"},
       {}},
      {"listed by the later entry", {"c", "A/b", "C", "a/B"}, {{0, 2, false}, {1, 3, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_windows_collisions(entries_of(c.paths));
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].first, c.expected[i].first) << i;
      EXPECT_EQ(found[i].second, c.expected[i].second) << i;
      EXPECT_EQ(found[i].folder, c.expected[i].folder) << i;
    }
  }
}

TEST(RefuseEntriesWindowsCannotHold, NamesEachEntryAndItsReasonLikeTheLoader) {
  EXPECT_NO_THROW(refuse_entries_windows_cannot_hold(
      entries_of({".vamignore", "Scripts/a.txt", "Scripts/b.txt", "Results/x"})));
  try {
    refuse_entries_windows_cannot_hold(
        entries_of({"ok.txt", "sub/CON.txt", "A.txt", "a.txt", "Dir", "dir/f"}));
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& error) {
    const Json expected = {
        {"entries",
         {{"1",
           {{"local_path",
             {"Local path \"sub/CON.txt\" cannot be written on Windows: \"CON.txt\" names the "
              "device CON."}}}},
          {"3",
           {{"local_path",
             {"Local path \"a.txt\" names the same file on Windows as \"A.txt\" (entry 2): "
              "Windows does not tell names apart by case."}}}},
          {"5",
           {{"local_path",
             {"Local path \"dir/f\" needs the folder \"dir\", which on Windows is the file "
              "\"Dir\" (entry 4): Windows does not tell names apart by case."}}}}}}};
    EXPECT_EQ(error.messages(), expected);
  }
  // A file named after an earlier entry's folder is reported on itself.
  const auto problems = windows_entry_problems(entries_of({"Dir/f", "dir"}));
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(problems[0].entry, 1U);
  EXPECT_EQ(problems[0].message,
            "Local path \"dir\" names on Windows the folder \"Dir\" of \"Dir/f\" (entry 0): "
            "Windows does not tell names apart by case.");
}

TEST(RefuseEntriesWindowsCannotHold, AHostileIndexReportsABoundedNumber) {
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) {
    paths.push_back("d/nul." + std::to_string(i));
    paths.push_back("F" + std::to_string(i));
    paths.push_back("f" + std::to_string(i));
  }
  const auto entries = entries_of(paths);
  EXPECT_EQ(windows_entry_problems(entries).size(), kMaxWindowsEntryProblems);
  EXPECT_EQ(find_windows_collisions(entries).size(), kMaxWindowsEntryProblems);
  EXPECT_EQ(find_windows_collisions(entries, 3).size(), 3U);
  try {
    refuse_entries_windows_cannot_hold(entries);
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.messages()["entries"].size(), kMaxWindowsEntryProblems);
  }
}

}  // namespace
}  // namespace asset_manager
