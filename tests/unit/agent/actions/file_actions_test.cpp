#include "agent/actions/file_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/actions/content_hash.h"
#include "agent/drive/drive_test_support.h"
#include "temp_folder.h"
#include "utils/glob.h"
#include "utils/path_text.h"
#include "utils/text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using Json = ActionJson;

// The platform's answers: saved text ends its lines so, and walks name entries with this
// separator.
#ifdef _WIN32
constexpr const char* kLineEnd = "\r\n";
constexpr char kSeparator = '\\';
#else
constexpr const char* kLineEnd = "\n";
constexpr char kSeparator = '/';
#endif

class FileActions : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& bytes) {
    return tmp_.write(rel, bytes);
  }
  std::string raw(const std::string& rel) { return tmp_.read(rel); }
  std::string p(const std::string& rel = "") const { return tmp_.str(rel); }
  Json run(Json message) { return run_file_action(message); }
  test_support::TempFolder tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FileActions, ListLexiqReadsScriptsBelowTheSuiteButNotHiddenOnes) {
  write("suite/main.script",
        "\xEF\xBB\xBF"
        "put 1\r\nput 2\r\n");
  write("suite/sub/deeper/inner.script", "put \"é\"\n");
  write("suite/.vam/index.script", "hidden");
  write("suite/sub/.git/x.script", "hidden");
  write("suite/notes.txt", "not a script");
  fs::create_directories(dir_ / "suite/folder.script");  // a folder is not a script

  const Json result = run({{"action", "listLexiq"}, {"path", p("suite")}});
  ASSERT_EQ(result.size(), 2u) << result.dump();
  EXPECT_EQ(result[0].dump(), Json({{"scriptFile", "main.script"},
                                    {"contents", "put 1\nput 2\n"},
                                    {"hash", calculateCRC("put 1\nput 2\n")}})
                                  .dump());
  EXPECT_EQ(result[1]["scriptFile"], "sub/deeper/inner.script");
  // Accented letters do not count.
  EXPECT_EQ(result[1]["hash"], calculateCRC("put \"\"\n"));

  // A trailing separator on the folder changes nothing.
  EXPECT_EQ(run({{"action", "listLexiq"}, {"path", p("suite") + "/"}}), result);
  EXPECT_EQ(run({{"action", "listLexiq"}, {"path", p("missing")}}), Json::array());
}

TEST_F(FileActions, FolderNamesWithPatternCharacters) {
  write("s[1]/own.script", "literal folder");
  write("s1/other.script", "matched by the pattern");
  write("t1/x.csv", "a");
  write("t2/y.csv", "b");
  // A folder that exists under its exact name is listed, not the folders its pattern matches.
  const Json literal = run({{"action", "listLexiq"}, {"path", p("s[1]")}});
  ASSERT_EQ(literal.size(), 1u);
  EXPECT_EQ(literal[0]["contents"], "literal folder");
  // A folder that does not exist keeps the meaning of its pattern characters.
  EXPECT_EQ(run({{"action", "listCsv"}, {"path", {p("t?")}}}).size(), 2u);
}

TEST_F(FileActions, ListCsvGoesFolderAfterFolderWithoutDescending) {
  write("a/one.csv", "x,y\r\n1,2\r\n");
  write("a/deep/no.csv", "not listed");
  write("a/.hidden.csv", "not listed");
  write("b/two.csv", "3,4");
  const Json result = run({{"action", "listCsv"}, {"path", {p("b"), p("a")}}});
  ASSERT_EQ(result.size(), 2u) << result.dump();
  EXPECT_EQ(
      result[0].dump(),
      Json({{"csvFile", "two.csv"}, {"contents", "3,4"}, {"hash", calculateCRC("3,4")}}).dump());
  EXPECT_EQ(result[1]["csvFile"], "one.csv");
  EXPECT_EQ(result[1]["contents"], "x,y\n1,2\n");
}

TEST_F(FileActions, FetchFileSearchesFoldersInOrder) {
  write("first/only_first.txt", "from first");
  write("second/both.txt", "second copy");
  write("first/both.txt", "first copy");
  write("second/only_second.txt", "from second");
  write("second/empty.txt", "");
  write("second/pattern-match.txt", "by pattern");
  const std::string folders = p("first") + "|" + p("second") + "/";
  const struct {
    std::string name;
    Json contents;
  } cases[] = {
      {"only_second.txt", "from second"}, {"both.txt", "first copy"},
      {"only_first.txt", "from first"},   {"empty.txt", ""},
      {"pattern-*.txt", "by pattern"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({{"action", "fetchFile"}, {"path", folders + c.name}}), c.contents) << c.name;
  }
  EXPECT_THROW(run({{"action", "fetchFile"}, {"path", folders + "none.txt"}}),
               FetchFileNotFoundError);
  EXPECT_THROW(run({{"action", "fetchFile"}}), ActionArgumentError);
}

TEST_F(FileActions, ListingFailuresEndTheActionWithNamedErrors) {
  write("bad/latin1.script", "caf\xE9");
  write("bad/x.csv", "caf\xE9");
  EXPECT_THROW(run({{"action", "listLexiq"}, {"path", p("bad")}}), utils::text::InvalidUtf8Error);
  EXPECT_THROW(run({{"action", "listCsv"}, {"path", {p("bad")}}}), utils::text::InvalidUtf8Error);
  EXPECT_THROW(run({{"action", "listLexiq"}}), ActionArgumentError);
  EXPECT_THROW(run({{"action", "listLexiq"}, {"path", 5}}), ActionArgumentError);
  EXPECT_THROW(run({{"action", "listCsv"}, {"path", p("bad")}}), ActionArgumentError);
  EXPECT_THROW(run({{"action", "listCsv"}, {"path", {1}}}), ActionArgumentError);
  EXPECT_THROW(run({{"action", "listLexiq"}, {"path", p("bad") + std::string(1, '\0') + "x"}}),
               ActionArgumentError);
  // An empty folder path lists nothing (not the whole file system).
  EXPECT_EQ(run({{"action", "listLexiq"}, {"path", ""}}), Json::array());
}

TEST_F(FileActions, SaveReadDeleteRoundTrip) {
  const std::string file = p("new/folders/a.script");
  EXPECT_EQ(run({{"action", "saveFile"}, {"arg", {{"path", file}, {"content", "l1\nl2 é\n"}}}}),
            Json({{"result", "success"}}));
  EXPECT_EQ(raw("new/folders/a.script"),
            "\xEF\xBB\xBF"
            "l1" +
                std::string(kLineEnd) + "l2 é" + kLineEnd);
  EXPECT_EQ(run({{"action", "readFile"}, {"arg", {{"path", file}}}}),
            Json({{"result", "success"}, {"contents", "l1\nl2 é\n"}}));
  EXPECT_EQ(run({{"action", "delFile"}, {"arg", {{"path", file}}}}), Json({{"result", "success"}}));
  EXPECT_FALSE(fs::exists(file));

  // Names are UTF-8 texts, whatever the system's own code page.
  const std::string accented = p("d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.txt");
  EXPECT_EQ(run({{"action", "saveFile"}, {"arg", {{"path", accented}, {"content", "x"}}}}),
            Json({{"result", "success"}}));
  EXPECT_TRUE(fs::is_regular_file(utils::path_text::to_path(accented)));
  EXPECT_EQ(run({{"action", "readFile"}, {"arg", {{"path", accented}}}}),
            Json({{"result", "success"}, {"contents", "x"}}));
  EXPECT_EQ(run({{"action", "delFile"}, {"arg", {{"path", accented}}}}),
            Json({{"result", "success"}}));
  EXPECT_FALSE(fs::exists(utils::path_text::to_path(accented)));

  // A bare file name goes to the working directory.
  test_support::InFolder in_folder(dir_);
  EXPECT_EQ(run({{"action", "saveFile"}, {"arg", {{"path", "bare.txt"}, {"content", "b"}}}}),
            Json({{"result", "success"}}));
  EXPECT_EQ(raw("bare.txt"),
            "\xEF\xBB\xBF"
            "b");
}

TEST_F(FileActions, SingleFileFailures) {
  write("latin1.txt", "caf\xE9");
  write("blocker", "a file where a folder is needed");
  fs::create_directories(dir_ / "folder");
  const Json error = {{"result", "error"}};
  const Json cases[] = {
      {{"action", "readFile"}, {"arg", {{"path", p("missing.txt")}}}},
      {{"action", "readFile"}, {"arg", {{"path", p("folder")}}}},
      {{"action", "readFile"}, {"arg", {{"path", p("latin1.txt")}}}},
      {{"action", "readFile"}, {"arg", Json::object()}},
      {{"action", "readFile"}},
      {{"action", "readFile"}, {"arg", {{"path", 3}}}},
      {{"action", "delFile"}, {"arg", {{"path", p("missing.txt")}}}},
      {{"action", "delFile"}, {"arg", {{"path", p("folder")}}}},
      {{"action", "delFile"}},
      {{"action", "saveFile"}, {"arg", {{"path", p("folder")}, {"content", "x"}}}},
      {{"action", "saveFile"}, {"arg", {{"path", p("c.txt")}}}},
      {{"action", "listFiles"}},
      {{"action", "listFiles"}, {"arg", {{"path", Json::array()}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), error) << c.dump();
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_THROW(
      run({{"action", "saveFile"}, {"arg", {{"path", p("blocker/x.txt")}, {"content", "x"}}}}),
      FolderCreationError);
  EXPECT_THROW(run({{"action", "saveFile"}, {"arg", {{"content", "x"}}}}), ActionArgumentError);
}

TEST_F(FileActions, ListFilesGivesTreeEntriesWithoutHiddenOnes) {
  write("suite/a.script", "a");
  write("suite/sub/b.csv", "b");
  write("suite/.vam/index.json", "{}");

  const std::string suite = p("suite");
  const Json result = run({{"action", "listFiles"}, {"arg", {{"path", suite}}}});
  std::map<std::string, std::pair<std::string, std::string>> by_rel;
  for (const auto& e : result) {
    ASSERT_EQ(e.size(), 3u);
    by_rel[e["relpath"]] = {e["path"], e["type"]};
    EXPECT_EQ(e["relpath"].get<std::string>().find(".vam"), std::string::npos);
  }
  // path: the listed folder as given, then the walk's own names; relpath always with "/".
  const std::string sep(1, kSeparator);
  EXPECT_EQ(by_rel["a.script"], std::make_pair(suite + sep + "a.script", std::string("file")));
  EXPECT_EQ(by_rel["sub"], std::make_pair(suite + sep + "sub", std::string("dir")));
  EXPECT_EQ(by_rel["sub/b.csv"],
            std::make_pair(suite + sep + "sub" + sep + "b.csv", std::string("file")));
  EXPECT_EQ(result.size(), 3u) << result.dump();

  // relpath keeps a folder name that repeats the listed folder's text deeper down.
  write("s/s/s.txt", "x");
  Json nested;
  {
    test_support::InFolder in_folder(dir_);
    nested = run({{"action", "listFiles"}, {"arg", {{"path", "s"}}}});
  }
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[1]["relpath"], "s/s.txt");
  EXPECT_EQ(nested[1]["path"], "s" + sep + "s" + sep + "s.txt");

  EXPECT_EQ(run({{"action", "listFiles"}, {"arg", {{"path", p("missing")}}}}), Json::array());
}

TEST_F(FileActions, ListFilesNamesLinksWithoutFollowingLoops) {
#ifdef _WIN32
  GTEST_SKIP() << "libstdc++ on MinGW cannot create symbolic links (ENOSYS), and Windows gives "
                  "them to privileged users only";
#endif
  write("suite/a.script", "a");
  fs::create_directories(dir_ / "suite/sub");
  fs::create_directory_symlink(dir_ / "suite", dir_ / "suite/sub/loop");
  fs::create_symlink(dir_ / "nowhere", dir_ / "suite/broken");
  std::map<std::string, std::string> type_of;
  for (const auto& e : run({{"action", "listFiles"}, {"arg", {{"path", p("suite")}}}})) {
    type_of[e["relpath"]] = e["type"];
  }
  EXPECT_EQ(type_of, (std::map<std::string, std::string>{{"a.script", "file"},
                                                         {"sub", "dir"},
                                                         {"sub/loop", "dir"},   // not followed
                                                         {"broken", "dir"}}));  // not a file
}

// Results that would not fit in a reply, and walks that would not end, are refused (here with
// small limits): the actions with an error result give it, the others fail; each refusal is one
// ERROR line naming what was too large, and the next action is served.
TEST_F(FileActions, LimitsRefuseWhatWouldNotFitOrNotEnd) {
  const FileActionLimits limits{.reply_bytes = 4096, .walk_entries = 50};
  const std::string big = write("big.txt", std::string(10000, 'x'));
  const std::string controls = write("controls.txt", std::string(1000, '\x01'));  // 6 bytes each
  for (int i = 0; i < 100; ++i) write("many/f" + std::to_string(i), "");
  for (int i = 0; i < 12; ++i) write("long/" + std::string(100, 'n') + std::to_string(i), "");
  for (int i = 0; i < 3; ++i)
    write("scripts/s" + std::to_string(i) + ".script", std::string(2000, 's'));
  for (int i = 0; i < 3; ++i) write("csv/c" + std::to_string(i) + ".csv", std::string(2000, 'c'));
  const Json error = {{"result", "error"}};
  const std::string limit = "the limit of 4096 bytes";

  const struct {
    std::function<Json()> action;
    std::string logged;  // the ERROR line, for the actions with an error result
  } answered[] = {
      {[&] {
         return readFile({{"path", big}}, limits);
       },
       "readFile reply would pass " + limit + ": File of 10000 bytes is larger than 3841 bytes: '" +
           big + "'"},
      {[&] {
         return readFile({{"path", controls}}, limits);
       },
       "readFile reply would pass " + limit + " at file '" + controls + "'"},
      {[&] {
         return listFiles({{"path", p("many")}}, limits);
       },
       "Listing below '" + p("many") + "' passed 50 entries"},
      {[&] {
         return listFiles({{"path", p("long")}}, limits);
       },
       "listFiles reply would pass " + limit + " at '" + p("long") + kSeparator},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.logged);
    auto log = drive::testing::LogCapture::install();
    EXPECT_EQ(c.action(), error);
    EXPECT_EQ(log->count("root|error|" + c.logged), 1u);
  }

  const struct {
    std::function<Json()> action;
    std::string message;
  } failing[] = {
      {[&] { return listLexiq(p("scripts"), limits); }, "listLexiq reply would pass " + limit},
      {[&] { return listCsv(Json::array({p("csv")}), limits); },
       "listCsv reply would pass " + limit},
      {[&] { return fetchFile(p("big.txt"), limits); }, "fetchFile reply would pass " + limit},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.message);
    try {
      c.action();
      ADD_FAILURE() << "not refused";
    } catch (const ReplyTooLargeError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(listLexiq(p("many"), limits), utils::glob::EntryLimitError);

  // Within the limits the same actions answer.
  EXPECT_EQ(readFile({{"path", write("small.txt", "fits")}}, limits),
            Json({{"result", "success"}, {"contents", "fits"}}));
  EXPECT_EQ(listLexiq(p("scripts"), FileActionLimits{.reply_bytes = 8192}).size(), 3u);
}

// A file far larger than memory is refused by its size under the production limits, before a
// byte of it is read (a sparse file: no disk is used).
TEST_F(FileActions, HugeFilesAreRefusedBeforeTheyAreRead) {
  const std::string huge = write("suite/huge.script", "");
  fs::resize_file(huge, std::uintmax_t{2} << 30);
  EXPECT_EQ(run({{"action", "readFile"}, {"arg", {{"path", huge}}}}), Json({{"result", "error"}}));
  EXPECT_THROW(run({{"action", "fetchFile"}, {"path", huge}}), ReplyTooLargeError);
  EXPECT_THROW(run({{"action", "listLexiq"}, {"path", p("suite")}}), ReplyTooLargeError);
}

// Saving into a FIFO neither blocks (no reader) nor writes into it: the error result.
TEST_F(FileActions, SaveFileRefusesWhatIsNotARegularFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file systems hold no FIFOs";
#else
  const std::string fifo = p("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run({{"action", "saveFile"}, {"arg", {{"path", fifo}, {"content", "x"}}}}),
            Json({{"result", "error"}}));
  EXPECT_TRUE(fs::is_fifo(fifo));
#endif
}

TEST_F(FileActions, UnknownActionGivesAnEmptyArray) {
  EXPECT_EQ(run_file_action({{"action", "noSuchAction"}}), Json::array());
}

}  // namespace
}  // namespace agent
