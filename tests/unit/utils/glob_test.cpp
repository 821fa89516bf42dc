#include "utils/glob.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "long_paths.h"
#include "os_faults.h"
#include "temp_folder.h"

namespace utils::glob {
namespace {

namespace fs = std::filesystem;

// `rel` ("/"-separated) below `folder` as a walk gives it: found names are appended with the
// platform's separator.
std::string below(const std::string& folder, std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', kSeparator);
  return folder + kSeparator + rel;
}

TEST(GlobMatchName, PatternElements) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.script", "a.script", true},
      {"*.script", ".script", true},  // match_name has no hidden rule; the walk applies it
      {"*.script", "a.scripts", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[!abc]x", "dx", true},
      {"[a-c]", "b", true},
      {"[c-a]", "b", false},  // reversed range is empty
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[x", "[x", true},  // no closing bracket: literal
      {"a.CSV", "a.csv", false},
      {"", "", true},
      {"*", "", true},
      {"\xff*",
       "\xff"
       "abc",
       true},  // invalid UTF-8 bytes still compare
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_name(c.pattern, c.name, false), c.match) << c.pattern << " vs " << c.name;
  }
  EXPECT_TRUE(match_name("A.[C]sv", "a.csv", true));
}

TEST(GlobEscape, MakesPatternCharactersLiteral) {
  EXPECT_EQ(escape("a[1]*?.x"), "a[[]1][*][?].x");
  EXPECT_TRUE(match_name(escape("a[1]*?"), "a[1]*?", false));
  EXPECT_FALSE(match_name(escape("a[1]"), "a1", false));
  EXPECT_TRUE(has_magic("a[b"));
  EXPECT_FALSE(has_magic("plain/name.txt"));
}

class GlobTree : public ::testing::Test {
 protected:
  void touch(const std::string& rel) { tmp_.write(rel, "x"); }

  // The names of a folder in the order the file system lists them.
  std::vector<std::string> listing(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / rel)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  std::string r() const { return root_.string(); }
  std::string below(const std::string& rel) const { return glob::below(r(), rel); }
  test_support::TempFolder tmp_;
  const fs::path& root_ = tmp_.path();
};

TEST_F(GlobTree, RecursiveOrderIsFolderFirstThenSubFoldersDepthFirst) {
  for (const char* f :
       {"top.script", "a/a1.script", "a/deep/d.script", "b/b1.script", "b/other.txt",
        ".vam/hidden.script", "a/.h/x.script", ".top.script", "z.script"}) {
    touch(f);
  }
  // Expected order built from the file system's own listing order of each folder.
  std::vector<std::string> expected;
  std::function<void(const std::string&)> visit = [&](const std::string& rel) {
    const auto names = listing(rel);
    for (const auto& n : names) {
      const std::string child = rel.empty() ? n : rel + "/" + n;
      if (n[0] != '.' && n.size() > 7 && n.ends_with(".script")) expected.push_back(below(child));
    }
    for (const auto& n : names) {
      const std::string child = rel.empty() ? n : rel + "/" + n;
      if (n[0] != '.' && fs::is_directory(root_ / child)) visit(child);
    }
  };
  visit("");
  EXPECT_EQ(glob(r() + "/**/*.script"), expected);
  EXPECT_EQ(glob_in(r() + "//", "**/*.script"), expected);
  ASSERT_EQ(expected.size(), 5u);

  // Hidden entries come back only when the options say so.
  Options ignore_style;
  ignore_style.wildcards_match_hidden = true;
  const auto all = glob_in(r(), "**/*.script", ignore_style);
  EXPECT_EQ(all.size(), 8u);
  EXPECT_NE(std::find(all.begin(), all.end(), below(".vam/hidden.script")), all.end());
  // An element that begins with "." may match hidden names even with the default options.
  EXPECT_EQ(glob_in(r(), ".*.script"), std::vector<std::string>{below(".top.script")});
  // A literal hidden folder is entered.
  EXPECT_EQ(glob_in(r(), ".vam/*.script"), std::vector<std::string>{below(".vam/hidden.script")});
}

TEST_F(GlobTree, EverythingBelowListsAFoldersEntriesBeforeDescending) {
  for (const char* f : {"f1", "sub/f2", "sub/inner/f3", ".vam/index.json"}) touch(f);
  const auto found = glob(r() + "/**/*");
  std::vector<std::string> top;
  for (const auto& n : listing("")) {
    if (n[0] != '.') top.push_back(below(n));
  }
  ASSERT_EQ(found.size(), 5u);  // f1, sub, sub/f2, sub/inner, sub/inner/f3
  EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 2), top);
  for (const auto& f : found) EXPECT_EQ(f.find(".vam"), std::string::npos) << f;
  EXPECT_EQ(found.back(), below("sub/inner/f3"));
}

TEST_F(GlobTree, FolderPartsAsPatternOrAsLiteral) {
  touch("s1/x.csv");
  touch("s2/y.csv");
  touch("s[1]/literal.csv");
  EXPECT_EQ(glob(r() + "/s[1]/*.csv"), std::vector<std::string>{below("s1/x.csv")});
  EXPECT_EQ(glob_in(below("s[1]"), "*.csv"), std::vector<std::string>{below("s[1]/literal.csv")});
  EXPECT_EQ(glob(escape(below("s[1]")) + "/*.csv"),
            std::vector<std::string>{below("s[1]/literal.csv")});
  EXPECT_EQ(glob(r() + "/s?/*.csv").size(), 2u);
  // A pattern without pattern characters gives itself when it exists.
  EXPECT_EQ(glob(r() + "/s1/x.csv"), std::vector<std::string>{r() + "/s1/x.csv"});
  EXPECT_TRUE(glob(r() + "/s1/none.csv").empty());
  EXPECT_TRUE(glob(r() + "/missing/**/*").empty());
  EXPECT_TRUE(glob_in(r() + "/s1/x.csv", "*").empty());  // a file is not a folder
}

// No file name holds a NUL, and the system reads a path only up to one: a pattern or folder with a
// NUL names nothing, rather than the path before the NUL (here the parent folder, outside the
// folder that was asked for).
TEST_F(GlobTree, NulInAPatternOrFolderNamesNothing) {
  touch("sub/inner.txt");
  using namespace std::string_literals;
  EXPECT_FALSE(glob(r() + "/sub/*").empty());
  for (const std::string& pattern : {"..\0x/*"s, "sub\0/*"s, "sub/inner.txt\0"s, "*\0"s}) {
    SCOPED_TRACE(pattern.substr(0, pattern.find('\0')));
    EXPECT_TRUE(glob_in(r() + "/sub", pattern).empty());
    EXPECT_TRUE(glob(r() + "/sub/" + pattern).empty());
  }
  EXPECT_TRUE(glob_in(r() + "/sub\0/.."s, "*").empty());
}

TEST_F(GlobTree, LinkLoopsEndAndLinkOptionIsHonoured) {
  NUV_SKIP_UNLESS_SYMLINKS();
  touch("a/f.script");
  fs::create_directory_symlink(root_, root_ / "a" / "loop");
  fs::create_directory_symlink(root_ / "a", root_ / "alias");
  fs::create_symlink(root_ / "nowhere", root_ / "broken.script");

  const auto followed = glob_in(r(), "**/*.script");
  // a/f.script directly and through the alias; the loop back to the root is not entered.
  EXPECT_EQ(std::count(followed.begin(), followed.end(), r() + "/a/f.script"), 1);
  EXPECT_EQ(std::count(followed.begin(), followed.end(), r() + "/alias/f.script"), 1);
  EXPECT_EQ(std::count(followed.begin(), followed.end(), r() + "/broken.script"), 1);
  EXPECT_EQ(followed.size(), 3u);

  Options no_links;
  no_links.double_star_follows_links = false;
  const auto unfollowed = glob_in(r(), "**/*.script", no_links);
  EXPECT_EQ(unfollowed.size(), 2u);  // a/f.script and the broken link
}

// Links that never lead back onto the way down (so the loop guard does not stop them) can still
// open a tree without practical end: each level of the fan-out below doubles the paths, and a
// link to "/" opens the whole system with /proc and /sys. The entry limit ends such a walk.
TEST_F(GlobTree, EntryLimitEndsWalksThatLinksMakeEndless) {
  NUV_SKIP_UNLESS_SYMLINKS();
  constexpr int kLevels = 12;  // 2^12 paths to the deepest level from 24 links
  fs::create_directories(root_ / "fan" / "l0");
  for (int level = 0; level < kLevels; ++level) {
    const fs::path here = root_ / "fan" / ("l" + std::to_string(level));
    const fs::path next = root_ / "fan" / ("l" + std::to_string(level + 1));
    fs::create_directories(next);
    fs::create_directory_symlink(next, here / "a");
    fs::create_directory_symlink(next, here / "b");
  }
  fs::create_directories(root_ / "rooted");
  fs::create_directory_symlink("/", root_ / "rooted" / "top");
  Options unfollowed;
  unfollowed.double_star_follows_links = false;
  unfollowed.max_entries = 10;

  const struct {
    const char* folder;
    Options options;
    std::size_t limit;
    bool stopped;
  } cases[] = {
      {"fan/l0", {}, 1000, true},
      // Below the limit, the same walk is whole: 2 + 4 + ... + 2^12 entries, each folder listed
      // twice (for the "*" after "**" and to go down).
      {"fan/l0", {}, 20000, false},
      {"rooted", {}, 2000, true},
      // Without following links the link to "/" is one entry.
      {"rooted", unfollowed, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " limit " + std::to_string(c.limit));
    Options options = c.options;
    options.max_entries = c.limit;
    const std::string start = r() + "/" + c.folder;
    if (c.stopped) {
      try {
        glob_in(start, "**/*", options);
        ADD_FAILURE() << "the walk was not stopped";
      } catch (const EntryLimitError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Listing below '" + start + "' passed " + std::to_string(c.limit) + " entries");
      }
    } else {
      const auto found = glob_in(start, "**/*", options);
      EXPECT_EQ(found.size(), c.options.double_star_follows_links ? (2u << kLevels) - 2 : 1u);
    }
  }
}

// 300 levels: far past MAX_PATH on Windows, where MinGW-w64's own listing lists the working
// directory instead of such a folder.
TEST_F(GlobTree, DeepTreeIsWalkedToTheBottom) {
  constexpr int kLevels = 300;
  fs::path deep = root_;
  std::string rel;
  for (int i = 0; i < kLevels; ++i) {
    deep /= "d";
    rel += "d/";
  }
  fs::create_directories(deep);
  std::ofstream(deep / "f.script") << "x";
  std::ofstream(root_ / "d/d/f.script") << "x";
  const test_support::InFolder elsewhere(root_);  // what a wrong listing would show
  const std::vector<std::string> expected = {below("d/d/f.script"), below(rel + "f.script")};
  EXPECT_EQ(glob_in(r(), "**/*.script"), expected);
  std::vector<std::string> sorted = expected;  // PatternSet gives its matches sorted
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(PatternSet({"**/*.script"}).glob_in(r()), sorted);
  EXPECT_EQ(glob_in(below(rel.substr(0, rel.size() - 1)), "*"),
            std::vector<std::string>{below(rel + "f.script")});
  // Literal elements all the way down, and the bottom folder's entries.
  EXPECT_EQ(glob_in(r(), rel + "f.script"), std::vector<std::string>{below(rel + "f.script")});
  EXPECT_EQ(PatternSet({rel + "f.script"}).glob_in(r()),
            std::vector<std::string>{below(rel + "f.script")});
  test_support::remove_tree(root_ / "d");
  EXPECT_FALSE(fs::exists(root_ / "d"));
}

// A listing cut short must never pass for a whole one: only a folder refused for lack of
// permission is passed over; any other failure to list (here: no descriptor left) ends the walk.
TEST_F(GlobTree, ListingFailuresOtherThanPermissionFailTheWalk) {
#ifdef _WIN32
  GTEST_SKIP() << "needs every file descriptor taken (a POSIX resource limit) and a folder "
                  "locked by POSIX permissions for a user without root's rights";
#else
  touch("sub/f.script");
  fs::create_directories(root_ / "locked");
  fs::permissions(root_ / "locked", fs::perms::none);
  const std::vector<std::string> expected = {r() + "/sub/f.script"};
  EXPECT_EXIT(
      test_support::run_unprivileged([&] { return glob_in(r(), "**/*.script") == expected; }),
      ::testing::ExitedWithCode(0), "");
  fs::permissions(root_ / "locked", fs::perms::owner_all);

  std::string message;
  {
    test_support::DescriptorsExhausted no_descriptors;
    EXPECT_THROW(glob(r() + "/*/f.script"), ListingError);
    try {
      glob_in(r(), "**/*.script");
    } catch (const ListingError& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, "Cannot list folder '" + r() + "': Too many open files");
#endif
}

TEST(GlobOptions, DoubleStarInsideElement) {
  Options strict;
  strict.double_star_inside_element_is_error = true;
  EXPECT_THROW(glob_in(".", "a**b", strict), PatternError);
  EXPECT_NO_THROW(glob_in(".", "a**b"));
}

// ---- PatternSet: all patterns in one walk, the same results as one glob_in per pattern.

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The straightforward reference: one glob_in per pattern, together.
std::vector<std::string> one_walk_per_pattern(const std::string& folder,
                                              const std::vector<std::string>& patterns,
                                              const Options& options) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    for (auto& match : glob_in(folder, pattern, options)) out.push_back(std::move(match));
  }
  return sorted_unique(std::move(out));
}

// ... and what PatternSet::entries_in promises on top of it: matched folders (links not followed)
// replaced by the entries below them that are no folders.
std::vector<std::string> entries_one_walk_per_pattern(const std::string& folder,
                                                      const std::vector<std::string>& patterns,
                                                      const Options& options) {
  const auto is_folder = [](const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
  };
  std::vector<std::string> out;
  for (const auto& match : one_walk_per_pattern(folder, patterns, options)) {
    if (!is_folder(match)) {
      out.push_back(match);
      continue;
    }
    for (const auto& below : glob_in(match, "**/*", options)) {
      if (!is_folder(below)) out.push_back(below);
    }
  }
  return sorted_unique(std::move(out));
}

// A tree with what tells the matching rules apart: hidden names, a folder and a file behind
// links, a link back to the top, a dangling link, names with pattern characters, and a folder of
// generated names that many wildcards share literal runs with.
class PatternSetTree : public GlobTree {
 protected:
  void SetUp() override {
    for (const char* f :
         {"a.txt", ".hidden", "B.TXT", "we[ird", "data/x.csv", "data/.h/y.csv", "data/sub/z.csv",
          "data/sub/deep/x.csv", "Results/r.png", "Results/deep/.x", "s.suite/Results/q",
          "s.suite/keep", "gen/x-7.dat", "gen/x-17.dat", "gen/y-7.dat", "gen/.x-3.dat"}) {
      touch(f);
    }
    fs::create_directories(root_ / "empty");
    // Without links where none can be made: the patterns naming them then match nothing, and the
    // comparisons still hold for everything else.
    if (!test_support::kCanMakeSymlinks) return;
    fs::create_directory_symlink(root_ / "data", root_ / "linkdir");
    fs::create_directory_symlink(root_, root_ / "data" / "up");
    fs::create_symlink(root_ / "a.txt", root_ / "linkfile");
    fs::create_symlink(root_ / "nothing", root_ / "dangling");
  }

  // Every sequence of up to two elements of a broad alphabet and of three of a narrow one, and
  // families of wildcards that share their literal runs (so that one place holds many).
  static std::vector<std::string> generated_patterns() {
    const std::vector<std::string> broad = {"data",    "sub",   "*",       "**",      "?.csv",
                                            "*.csv",   "x.csv", "Results", ".h",      "[a-z]*",
                                            "linkdir", "up",    "we[ird",  "[!a]*",   "*e*",
                                            ".*",      "*.t?t", "B.TXT",   "s.suite", "*.suite"};
    const std::vector<std::string> narrow = {"data", "*", "**", "sub", "x.csv", "linkdir", "up"};
    std::vector<std::string> patterns;
    for (const auto& a : broad) {
      patterns.push_back(a);
      for (const auto& b : broad) patterns.push_back(a + "/" + b);
    }
    for (const auto& a : narrow) {
      for (const auto& b : narrow) {
        for (const auto& c : narrow) patterns.push_back(a + "/" + b + "/" + c);
      }
    }
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      patterns.push_back("gen/*x-" + n + "*");
      patterns.push_back("gen/?-" + n + ".dat");
      patterns.push_back("**/*-" + n + ".dat");
      patterns.push_back("gen/[xy]-" + n + ".d?t");
    }
    return patterns;
  }
};

TEST_F(PatternSetTree, SameMatchesAsOneWalkPerPattern) {
  const std::vector<std::string> patterns = generated_patterns();
  Options file_actions;  // defaults: hidden names only for "."-elements, "**" follows links
  Options ignore_rules;
  ignore_rules.wildcards_match_hidden = true;
  ignore_rules.double_star_follows_links = false;
  ignore_rules.double_star_inside_element_is_error = true;
  Options follow_hidden;
  follow_hidden.wildcards_match_hidden = true;
  for (const Options& options : {file_actions, ignore_rules, follow_hidden}) {
    SCOPED_TRACE(std::to_string(options.wildcards_match_hidden) +
                 std::to_string(options.double_star_follows_links));
    for (const auto& pattern : patterns) {
      const PatternSet one({pattern}, options);
      ASSERT_EQ(one.glob_in(r()), one_walk_per_pattern(r(), {pattern}, options)) << pattern;
      ASSERT_EQ(one.entries_in(r()), entries_one_walk_per_pattern(r(), {pattern}, options))
          << pattern;
    }
    const PatternSet all(patterns, options);
    const auto expected = one_walk_per_pattern(r(), patterns, options);
    EXPECT_EQ(all.glob_in(r()), expected);
    EXPECT_EQ(all.entries_in(r()), entries_one_walk_per_pattern(r(), patterns, options));
    // The folder as given, trailing separators and all, like glob_in.
    EXPECT_EQ(all.glob_in(r() + "//"), expected);
    EXPECT_TRUE(all.glob_in(r() + "/a.txt").empty());
    EXPECT_TRUE(all.glob_in(r() + "/missing").empty());
  }
}

// "." and ".." are no entries of a listing but glob_in finds them as paths.
TEST_F(PatternSetTree, DotElementsAreLookedUpAsPaths) {
  const std::vector<std::string> patterns = {"data/./x.csv", "data/../a.txt", "./*.txt",
                                             "data/sub/..", "*/.."};
  for (const auto& pattern : patterns) {
    EXPECT_EQ(PatternSet({pattern}).glob_in(r()), one_walk_per_pattern(r(), {pattern}, {}))
        << pattern;
  }
  EXPECT_EQ(PatternSet({"data/../a.txt"}).glob_in(r()),
            std::vector<std::string>{below("data/../a.txt")});
}

TEST(PatternSet, RefusedPatternsFailBeforeAnyWalkAndNulPatternsMatchNothing) {
  Options strict;
  strict.double_star_inside_element_is_error = true;
  try {
    PatternSet({"ok/*", "a/b**", "c**d"}, strict);
    ADD_FAILURE() << "no PatternError";
  } catch (const PatternError& e) {
    EXPECT_EQ(std::string(e.what()), "'**' can only be an entire path component: b**");
  }
  EXPECT_THROW(check_pattern("x/**y", strict), PatternError);
  EXPECT_NO_THROW(check_pattern("x/**/y", strict));
  EXPECT_NO_THROW(check_pattern("x/**y", {}));
  test_support::TempFolder tmp;
  tmp.write("a", "x");
  EXPECT_TRUE(PatternSet({std::string("a\0**x", 5), "", "//"}, strict).glob_in(tmp.str()).empty());
  // Without the option "**" inside an element is "*", as for glob_in.
  EXPECT_EQ(PatternSet({"a**"}).glob_in(tmp.str()), std::vector<std::string>{tmp.str("a")});
}

// Whichever way a pattern is matched (glob_in, one element at a time; PatternSet, through the
// listings), the same files match: a literal element compares as the options say, not as the
// volume does (Windows ignores case, Linux keeps it), and every match is spelt as on disk.
TEST(GlobCase, LiteralAndWildcardElementsMatchTheSameFilesWhicheverWalk) {
  test_support::TempFolder tmp;
  tmp.write("Data/X.csv", "x");
  tmp.write("notes.TXT", "x");
  const auto on_disk = [&](std::vector<std::string> rels) {
    for (auto& rel : rels) rel = below(tmp.str(), rel);
    return rels;
  };
  const struct {
    const char* pattern;
    std::vector<std::string> folded;  // matches with case_insensitive
    std::vector<std::string> exact;   // matches without
  } cases[] = {
      {"Data/X.csv", {"Data/X.csv"}, {"Data/X.csv"}},
      {"data/x.CSV", {"Data/X.csv"}, {}},
      {"DATA", {"Data"}, {}},
      {"data/*", {"Data/X.csv"}, {}},
      {"D*/x.csv", {"Data/X.csv"}, {}},
      {"*.txt", {"notes.TXT"}, {}},
      {"NOTES.txt", {"notes.TXT"}, {}},
      {"**/x.CSV", {"Data/X.csv"}, {}},
      {"data/..", {"Data/.."}, {}},  // ".." is a path, below the folder as spelt on disk
      {"missing", {}, {}},
  };
  for (const bool case_insensitive : {true, false}) {
    Options options;
    options.case_insensitive = case_insensitive;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.pattern) + (case_insensitive ? " folded" : " exact"));
      const std::vector<std::string> expected = on_disk(case_insensitive ? c.folded : c.exact);
      EXPECT_EQ(glob_in(tmp.str(), c.pattern, options), expected);
      EXPECT_EQ(PatternSet({c.pattern}, options).glob_in(tmp.str()), expected);
    }
  }
}

TEST(PatternSet, StopCheckEndsCompilingAndWalking) {
  test_support::TempFolder tmp;
  tmp.write("f", "x");
  const StopCheck stop = [] { return true; };
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("p" + std::to_string(i));
  EXPECT_THROW(PatternSet(many, {}, stop), StoppedError);
  // One wildcard that takes long to try is work enough to be asked.
  const PatternSet slow({"*" + std::string(10000, 'a')});
  EXPECT_THROW(slow.glob_in(tmp.str(), stop), StoppedError);
  EXPECT_TRUE(slow.glob_in(tmp.str(), [] { return false; }).empty());
}

// A folder that may be searched but not listed still gives what literal elements name.
TEST(PatternSet, LiteralsAreFoundInFoldersThatMayNotBeListed) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a folder that POSIX permissions let a user without root's rights "
                  "search but not list";
#else
  test_support::TempFolder tmp;
  tmp.write("locked/f", "x");
  tmp.write("locked/sub/g", "x");
  ::chmod(tmp.str("locked").c_str(), 0711);
  ::chmod(tmp.str().c_str(), 0755);
  const std::vector<std::string> patterns = {"locked/f", "locked/*", "locked/sub/g", "locked/**",
                                             "locked/sub"};
  const std::string folder = tmp.str();
  ::chmod(tmp.str("locked").c_str(), 0311);  // -wx: no listing for anyone but root
  EXPECT_EXIT(test_support::run_unprivileged([&] {
                const auto expected = one_walk_per_pattern(folder, patterns, {});
                return expected == PatternSet(patterns).glob_in(folder) &&
                       // "locked/**" gives the folder itself and nothing below it.
                       expected == std::vector<std::string>{folder + "/locked",
                                                            folder + "/locked/f",
                                                            folder + "/locked/sub",
                                                            folder + "/locked/sub/g"} &&
                       entries_one_walk_per_pattern(folder, patterns, {}) ==
                           PatternSet(patterns).entries_in(folder);
              }),
              ::testing::ExitedWithCode(0), "");
  ::chmod(tmp.str("locked").c_str(), 0755);
#endif
}

// A folder mounted inside itself: "**" must not enter a folder that is already on its way down,
// counted from where that "**" began, as glob_in's loop guard does for each pattern. The mount
// lives in a mount namespace of a child process of its own.
TEST(PatternSet, FolderMountedInsideItselfIsEnteredAsByOneWalkPerPattern) {
#ifdef _WIN32
  GTEST_SKIP() << "bind mounts in a mount namespace of a child process are Linux's";
#else
  test_support::TempFolder tmp;
  tmp.write("f", "x");
  tmp.write("a/f", "x");
  fs::create_directories(tmp.path() / "a" / "m");
  const int result = test_support::in_bind_mount(tmp.str(), tmp.str("a/m"), [&] {
    Options ignore_style;
    ignore_style.wildcards_match_hidden = true;
    ignore_style.double_star_follows_links = false;
    const std::vector<std::string> patterns = {"**/f",      "a/**/f",   "a/m/**/f", "**",
                                               "a/**",      "a/*/**/f", "a",        "**/**/f",
                                               "**/a/**/f", "*/**"};
    bool same = true;
    for (const Options& options : {Options{}, ignore_style}) {
      for (const auto& pattern : patterns) {
        same = same && PatternSet({pattern}, options).glob_in(tmp.str()) ==
                           one_walk_per_pattern(tmp.str(), {pattern}, options);
        same = same && PatternSet({pattern}, options).entries_in(tmp.str()) ==
                           entries_one_walk_per_pattern(tmp.str(), {pattern}, options);
      }
      same = same && PatternSet(patterns, options).entries_in(tmp.str()) ==
                         entries_one_walk_per_pattern(tmp.str(), patterns, options);
    }
    return same;
  });
  if (result == test_support::kMountRefused) GTEST_SKIP() << "mounting is not permitted";
  EXPECT_EQ(result, 0);
#endif
}

}  // namespace
}  // namespace utils::glob
