#include "asset_manager/client/ignore_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "asset_manager/common/file_scan.h"
#include "os_faults.h"
#include "utils/glob.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class IgnoreRulesFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ignore_rules_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void touch(const std::string& local, const std::string& bytes = "x") {
    const fs::path path = dir_ / local;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::set<std::string> local(const std::set<fs::path>& paths) const {
    std::set<std::string> out;
    for (const fs::path& p : paths) out.insert(p.lexically_relative(dir_).generic_string());
    return out;
  }

  fs::path dir_;
};

TEST(IgnoreRulesText, ReadSkipsCommentsAndBlanksWriteSorts) {
  const struct {
    std::string text;
    std::vector<std::string> patterns;
  } cases[] = {
      {"", {".vam/"}},
      {"# comment\n  # not a comment\n\n   build/  \n", {"# not a comment", ".vam/", "build/"}},
      {"b\r\na\rc\xE2\x80\xA8"
       "d\n.vam/\na",
       {".vam/", "a", "b", "c", "d"}},
      {"\t\n \xC2\xA0\n", {".vam/"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    const IgnoreRules rules = read_vam_ignore(in);
    EXPECT_THAT(std::vector<std::string>(rules.patterns().begin(), rules.patterns().end()),
                ::testing::ElementsAreArray(c.patterns))
        << c.text;
  }
  std::ostringstream empty_out;
  IgnoreRules().write_vam_ignore(empty_out);
  EXPECT_EQ(empty_out.str(), ".vam/");
  std::ostringstream out;
  vlf_suite_ignore_rules().write_vam_ignore(out);
  EXPECT_EQ(out.str(), "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/");
  std::istringstream back(out.str());
  EXPECT_EQ(read_vam_ignore(back), vlf_suite_ignore_rules());
  EXPECT_EQ(vlf_suite_ignore_rules().text(), "IgnoreRules<5 patterns>");
  EXPECT_EQ(IgnoreRules({".vam/"}).text(), "IgnoreRules<1 pattern>");
}

TEST_F(IgnoreRulesFolder, MatchingTable) {
  for (const char* file :
       {"Results/r.png", "Results/sub/.hidden", "a.suite/Results/x", "a.suite/b/Results/y",
        "x/Results/z", ".DS_Store", "sub/.DS_Store", ".timestamp", "keep.txt", ".vam/index.json",
        "build/.cache/o", "src/.env", "src/deep/.env", "data/a1.csv", "data/b.csv", "data/c.csv",
        "data/sub/a2.csv", "Results.txt"}) {
    touch(file);
  }
  const struct {
    std::vector<std::string> patterns;
    std::set<std::string> ignored;  // besides .vam/index.json
  } cases[] = {
      {{}, {}},
      {{"Results/", ".DS_Store", ".timestamp", "*.suite/Results/"},
       {"Results/r.png", "Results/sub/.hidden", "a.suite/Results/x", ".DS_Store", ".timestamp"}},
      {{"build"}, {"build/.cache/o"}},               // folder: all below, hidden too
      {{"*.env", "src/.e*"}, {"src/.env"}},          // top level only; wildcards see hidden names
      {{"src/*"}, {"src/.env", "src/deep/.env"}},    // a wildcard matching a folder takes all below
      {{"**/.env"}, {"src/.env", "src/deep/.env"}},  // "**" includes zero levels
      {{"data/[ab]?.csv"}, {"data/a1.csv"}},         // sets and "?"
      {{"data/[!ab].csv"}, {"data/c.csv"}},          // negated set
      {{"./data//b.csv", "data/./c.csv"}, {"data/b.csv", "data/c.csv"}},  // "." and "" dropped
      {{"**/Results"},
       {"Results/r.png", "Results/sub/.hidden", "a.suite/Results/x", "a.suite/b/Results/y",
        "x/Results/z"}},
#ifdef _WIN32
      {{"results"}, {"Results/r.png", "Results/sub/.hidden"}},  // names ignore case here
#else
      {{"results"}, {}},  // literal names match exactly
#endif
      {{"missing/*", "keep.txt/x"}, {}},
  };
  for (const auto& c : cases) {
    std::set<std::string> expected = c.ignored;
    expected.insert(".vam/index.json");
    const IgnoreRules rules(c.patterns);
    EXPECT_EQ(local(rules.get_ignored_files(dir_)), expected)
        << ::testing::PrintToString(c.patterns);
    // Noticed files are exactly the others.
    const std::set<std::string> noticed = local(rules.get_noticed_files(dir_));
    for (const std::string& f : expected) EXPECT_FALSE(noticed.contains(f)) << f;
    EXPECT_EQ(noticed.size() + expected.size(), 18u) << ::testing::PrintToString(c.patterns);
  }
}

TEST_F(IgnoreRulesFolder, BadPatternsFailMatching) {
  touch("a/b");
  for (const char* pattern : {"/etc", "a**/b", "a/**x", "..", "a/../../x", ".", "./"}) {
    EXPECT_THROW(IgnoreRules({pattern}).get_ignored_files(dir_), utils::glob::PatternError)
        << pattern;
    EXPECT_THROW(IgnoreRules({pattern}).get_noticed_files(dir_), utils::glob::PatternError)
        << pattern;
    // Whatever the folder holds, even nothing at all.
    EXPECT_THROW(IgnoreRules({pattern, "a"}).get_ignored_files(dir_ / "missing"),
                 utils::glob::PatternError)
        << pattern;
  }
}

// The reference for the one-walk matching: what matching did one pattern at a time (one glob
// walk each, a matched folder expanded by a walk of its own).
std::set<fs::path> ignored_one_pattern_at_a_time(const fs::path& folder,
                                                 const std::vector<std::string>& patterns) {
  utils::glob::Options options;
  options.wildcards_match_hidden = true;
  options.double_star_follows_links = false;
  options.double_star_inside_element_is_error = true;
  const auto is_folder = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
  };
  std::set<fs::path> ignored = {folder / ".vam" / "index.json"};
  for (const auto& pattern : patterns) {
    for (const auto& match : utils::glob::glob_in(folder.string(), pattern, options)) {
      if (!is_folder(match)) {
        ignored.insert(match);
        continue;
      }
      for (const auto& below : utils::glob::glob_in(match, "**/*", options)) {
        if (!is_folder(below)) ignored.insert(below);
      }
    }
  }
  return ignored;
}

// The files of `paths`, spelt as the folder lists them (both walks report the disk's spelling).
std::set<std::string> as_files(const std::set<fs::path>& paths) {
  std::set<std::string> out;
  for (const fs::path& path : paths) {
    out.insert(path.generic_string());
  }
  return out;
}

// A small tree with links (to a file, to a folder inside and outside, dangling), a FIFO, hidden
// names and VLF-suite-like folders, against a table of pattern shapes: each alone and all at once.
TEST_F(IgnoreRulesFolder, OneWalkIgnoresWhatOneWalkPerPatternIgnored) {
  for (const char* file :
       {"Results/r.png",   "Results/sub/.hidden", "a.suite/Results/x",  "a.suite/b/Results/y",
        "x/Results/z",     ".DS_Store",           "sub/.DS_Store",      "keep.txt",
        ".vam/index.json", "build/.cache/o",      "src/.env",           "src/deep/.env",
        "data/a1.csv",     "data/b.csv",          "data/sub/a2.csv",    "Results.txt",
        "outside/secret",  "gen/report-17.log",   "gen/report-170.log", "gen/trace-17.log"}) {
    touch(file);
  }
  const fs::path asset = dir_;
  // Without links and FIFOs where the platform has none to make, the shapes still tell hidden
  // names, "**" and shared literal runs apart.
  if (test_support::kCanMakeSymlinks) {
    fs::create_directory_symlink(dir_ / "outside", asset / "linkdir");
    fs::create_directory_symlink(dir_ / "data", asset / "src" / "datalink");
    fs::create_symlink(dir_ / "keep.txt", asset / "data" / "keeplink");
    fs::create_symlink(dir_ / "nothing", asset / "dangling");
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((asset / "data" / "pipe").c_str(), 0600), 0);
#endif

  std::vector<std::string> shapes = {"Results/",     ".DS_Store",   "*.suite/Results/",
                                     "build",        "*.env",       "src/.e*",
                                     "src/*",        "**/.env",     "data/[ab]?.csv",
                                     "data/[!ab]*",  "**/Results",  "results",
                                     "missing/*",    "keep.txt/x",  "linkdir",
                                     "linkdir/*",    "**/secret",   "src/datalink/*",
                                     "**/*link",     "data/pipe",   "*",
                                     "**",           "**/sub/**",   "*/*/*",
                                     "dangling",     "**/*.csv",    "data/**/*.csv",
                                     "**/**/a2.csv", "*/Results/*", "gen/*-17*"};
  for (int i = 0; i < 30; ++i) {  // wildcards that share their literal runs
    shapes.push_back("gen/*-" + std::to_string(i) + ".log");
    shapes.push_back("**/report-" + std::to_string(i) + "?.log");
  }
  for (const auto& shape : shapes) {
    EXPECT_EQ(as_files(IgnoreRules({shape}).get_ignored_files(asset)),
              as_files(ignored_one_pattern_at_a_time(asset, {shape})))
        << shape;
  }
  const IgnoreRules all(shapes);
  const std::set<fs::path> ignored = all.get_ignored_files(asset);
  EXPECT_EQ(as_files(ignored), as_files(ignored_one_pattern_at_a_time(asset, shapes)));
  // The noticed files are the walk's files of the asset that are not ignored, spelt as listed.
  std::set<fs::path> walked;
  scantree(asset, [&](const fs::path& file) {
    if (!ignored.contains(file)) walked.insert(file);
  });
  EXPECT_EQ(all.get_noticed_files(asset), walked);
}

// What create uploads (noticed files) and what change detection compares (the walk) are the same
// files: a link to a file is one, a FIFO, a link to a folder, a dangling link and what lies in a
// folder that may not be read are not, on both sides.
TEST_F(IgnoreRulesFolder, NoticedFilesAreTheFilesChangeDetectionWalks) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, symbolic links and folders locked by POSIX permissions for a user "
                  "without root's rights are its subject: none of them can be made on Windows";
#else
  touch("a.txt");
  touch("sub/b.txt");
  touch("locked/hidden.txt");
  touch("Results/run.log");
  fs::create_symlink(dir_ / "a.txt", dir_ / "to_a");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "to_sub");
  fs::create_symlink(dir_ / "nothing", dir_ / "dangling");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "Results" / "pipe").c_str(), 0600), 0);
  ::chmod(dir_.c_str(), 0777);
  ::chmod((dir_ / "locked").c_str(), 0);
  const IgnoreRules rules({"Results/"});
  const fs::path dir = dir_;
  EXPECT_EXIT(
      test_support::run_unprivileged([&] {
        std::set<fs::path> walked;
        const LeftOutEntries left_out = scantree(dir, [&](const fs::path& f) { walked.insert(f); });
        const std::set<fs::path> noticed = rules.get_noticed_files(dir);
        return noticed == std::set<fs::path>{dir / "a.txt", dir / "sub" / "b.txt", dir / "to_a"} &&
               walked == std::set<fs::path>{dir / "a.txt", dir / "sub" / "b.txt", dir / "to_a",
                                            dir / "Results" / "run.log"} &&
               left_out.fifos == 2 && left_out.links == 2 &&
               left_out.unreadable_folders == std::vector<fs::path>{dir / "locked"};
      }),
      ::testing::ExitedWithCode(0), "");
  ::chmod((dir_ / "locked").c_str(), 0755);
#endif
}

TEST_F(IgnoreRulesFolder, MatchingAsksTheStopCheck) {
  touch("a.txt");
  const IgnoreRules rules({"*.txt"});
  const utils::StopCheck stopped = [] { return true; };
  EXPECT_THROW(rules.get_ignored_files(dir_, stopped), utils::StoppedError);
  EXPECT_THROW(rules.get_noticed_files(dir_, stopped), utils::StoppedError);
  const IgnoredFileFinder& finder = rules;
  EXPECT_THROW(finder.get_ignored_files(dir_, stopped), utils::StoppedError);
  EXPECT_EQ(finder.get_ignored_files(dir_), rules.get_ignored_files(dir_, [] { return false; }));
  // Asked again while many patterns are prepared, not only before.
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("p" + std::to_string(i));
  int calls = 0;
  EXPECT_THROW(IgnoreRules(many).get_ignored_files(dir_, [&] { return ++calls > 1; }),
               utils::StoppedError);
  EXPECT_EQ(calls, 2);
}

TEST_F(IgnoreRulesFolder, LinksAreLeftOutButNeverEntered) {
  NUV_SKIP_UNLESS_SYMLINKS();
  touch("outside/secret");
  touch("asset/real/f");
  touch("asset/.vam/x");
  const fs::path asset = dir_ / "asset";
  fs::create_directory_symlink(dir_ / "outside", asset / "link");
  fs::create_directory_symlink(dir_ / "outside", asset / "real" / "inner");
  const struct {
    std::string pattern;
    std::set<fs::path> ignored;
  } cases[] = {
      {"link", {asset / "link"}},  // a matched link is left out as it stands
      {"**/secret", {}},           // "**" does not pass through links
      {"real", {asset / "real" / "f", asset / "real" / "inner"}},  // link below ignored folder
  };
  for (const auto& c : cases) {
    std::set<fs::path> expected = c.ignored;
    expected.insert(asset / ".vam" / "x");
    EXPECT_EQ(IgnoreRules({c.pattern}).get_ignored_files(asset), expected) << c.pattern;
  }
}

// Ignored files that a failed listing hid would come back as local additions, which a download
// deletes: only folders refused for lack of permission may be passed over.
TEST_F(IgnoreRulesFolder, ListingFailuresFailMatchingButLockedFoldersArePassedOver) {
#ifdef _WIN32
  GTEST_SKIP() << "needs every file descriptor taken (a POSIX resource limit) and a folder "
                  "locked by POSIX permissions for a user without root's rights";
#else
  touch("Results/run/r.png");
  touch("a.txt");
  touch("locked/x");
  const IgnoreRules rules({"Results/"});
  {
    test_support::DescriptorsExhausted no_descriptors;
    EXPECT_THROW(rules.get_ignored_files(dir_), utils::glob::ListingError);
    EXPECT_THROW(rules.get_noticed_files(dir_), utils::glob::ListingError);
  }
  fs::permissions(dir_ / "locked", fs::perms::none);
  EXPECT_EXIT(test_support::run_unprivileged([&] {
                return local(rules.get_ignored_files(dir_)) ==
                           std::set<std::string>{"Results/run/r.png"} &&
                       local(rules.get_noticed_files(dir_)) == std::set<std::string>{"a.txt"};
              }),
              ::testing::ExitedWithCode(0), "");
  fs::permissions(dir_ / "locked", fs::perms::owner_all);
#endif
}

// Windows shows hidden files by an attribute; elsewhere the leading "." is all there is, and
// hiding must not fail. The content is never touched.
TEST_F(IgnoreRulesFolder, HidingSetsTheAttributeWhereThereIsOneAndKeepsTheContent) {
  const fs::path path = dir_ / ".vamignore";
  touch(".vamignore", "content");
  hide_file_or_dir(path);
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
#endif
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
}

TEST(IgnoreRulesNames, LegalDirectoryNames) {
  const struct {
    std::string name;
    bool legal;
  } cases[] = {
      {"MySuite.suite", true},
      {"", true},
      {"con", true},
      {"CON.txt", true},
      {"a b", true},
      {"caf\xC3\xA9", true},
      {"a:b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"CON", false},
      {"LPT9", false},
      {"COM1", false},
      {"NUL", false},
      {"ends. ", false},
      {"ends ", false},
      {"ends.", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_legal_directory_name(c.name), c.legal) << c.name;
  EXPECT_EQ(RESERVED_FILENAMES.size(), 22u);
}

}  // namespace
}  // namespace asset_manager
