#include "asset_manager/common/suite_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "asset_manager/common/plain_text.h"
#include "utils/text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class SuiteInfoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("suite_info_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST(PlainText, StripsUnicodeWhiteSpaceAndSplitsEveryLineBreak) {
  EXPECT_EQ(strip_white_space(" \t\xC2\xA0 a b\xE2\x80\xA8\n"), "a b");
  EXPECT_EQ(strip_white_space("\xC3\xA9"), "\xC3\xA9");  // a non-space letter survives
  EXPECT_EQ(strip_white_space("\xE2\x80"), "\xE2\x80");  // truncated sequence is no space
  EXPECT_EQ(strip_white_space(" \n "), "");
  EXPECT_THAT(split_lines("a\r\nb\rc\nd\xE2\x80\xA9"
                          "e\x0B"
                          "f\n"),
              ElementsAre("a", "b", "c", "d", "e", "f"));
  EXPECT_THAT(split_lines("\n\nx"), ElementsAre("", "", "x"));
  EXPECT_TRUE(split_lines("").empty());
}

struct SplitCase {
  const char* name;
  std::string body;
  std::vector<std::string> entries;
  bool brace_error = false;
};

TEST(SuiteInfoSplitter, FollowsBraceAndQuoteRules) {
  const SplitCase cases[] = {
      {"plain", "a = 1; b = 2; ", {"a = 1", "b = 2"}},
      {"text after last semicolon is ignored", "a = 1; b = 2", {"a = 1"}},
      {"closing quote not before '; ' keeps the flag on", "a = \"x\";b = 2;", {}},
      {"quoted semicolon stays in value", "n = \"x; y\"; m = 1; ", {"n = \"x; y\"", "m = 1"}},
      {"quote closed by ';' + LF", "n = \"x; y\";\nm = 1;\n", {"n = \"x; y\"", "m = 1"}},
      {"braces protect semicolons",
       "d = {x = 1; y = 2;}; e = 3; ",
       {"d = {x = 1; y = 2;}", "e = 3"}},
      {"escaped brace is ordinary", "a = \\{; b = 1; ", {"a = \\{", "b = 1"}},
      {"parentheses do not protect", "l = (a; b); ", {"l = (a", "b)"}},
      {"empty entries are kept", ";; a = 1;", {"", "", "a = 1"}},
      {"list value stays exact", "l = (a, \"b c\", 3); ", {"l = (a, \"b c\", 3)"}},
      {"unclosed brace hides the rest", "a = 1; d = {x = 1; ", {"a = 1"}},
      {"first character never escaped", "}", {}, true},
      {"extra closing brace", "a = {x;}}; ", {}, true},
      {"brace in quotes ignored", "a = \"}\"; b = 1; ", {"a = \"}\"", "b = 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.brace_error) {
      EXPECT_THROW(get_key_value_pairs(c.body), SuiteInfoSyntaxError);
    } else {
      EXPECT_THAT(get_key_value_pairs(c.body), ElementsAreArray(c.entries));
    }
  }
}

TEST(SuiteInfoParser, KeysAndValuesTrimmedRepeatedKeyKeepsFirstPlace) {
  const SuiteInfoDict dict =
      parse_dict(" a = 1 ; b=x=y; noequals; a = \"2\"; c = {\n  k = v;\n}; ");
  EXPECT_EQ(dict, (SuiteInfoDict{{"a", "\"2\""}, {"b", "x=y"}, {"c", "{\n  k = v;\n}"}}));
}

struct LoadCase {
  const char* name;
  std::string raw;
  bool ok;
};

TEST_F(SuiteInfoFile, ReadingRefusesWhatIsNoDictionary) {
  const LoadCase cases[] = {
      {"empty braces", "{}", false},
      {"white space only", " \n\t ", false},
      {"not in braces", "a = 1;", false},
      {"no entry at depth 0", "{a = 1}", false},
      {"quote rule hides all", "{a = \"x\";b = 2;}", false},
      {"unbalanced", "{a = 1; }}; b = 2;}", false},
      {"only entries without '='", "{ ; ; }", false},
      {"binary", std::string("{\0\xFF\x01;}", 6), false},
      {"valid", "{a = 1; b = 2}", true},
  };
  const fs::path path = dir_ / "SuiteInfo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadWriteSuiteInfo reader(path);
    if (c.ok) {
      EXPECT_EQ(reader.get_suite_info_dict(c.raw), (SuiteInfoDict{{"a", "1"}}));
    } else {
      try {
        reader.get_suite_info_dict(c.raw);
        ADD_FAILURE() << "no exception";
      } catch (const UnableToLoadSuiteInfoException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to parse the VLF suite information: " + path.string());
      }
    }
  }
}

TEST_F(SuiteInfoFile, MissingFileNamesItsPath) {
  const fs::path path = dir_ / "nowhere" / "SuiteInfo";
  try {
    ReadWriteSuiteInfo(path).get_suite_info_dict();
    ADD_FAILURE() << "no exception";
  } catch (const UnableToLoadSuiteInfoException& e) {
    EXPECT_EQ(std::string(e.what()),
              "The VLF suite information file: " + path.string() + " does not exist");
  }
}

TEST_F(SuiteInfoFile, UnreadableOrNonUtf8FileGivesTheReadingError) {
  EXPECT_THROW(ReadWriteSuiteInfo(write("latin1", "{a = \"\xE9\"; }")).get_suite_info_dict(),
               utils::text::InvalidUtf8Error);
  fs::create_directories(dir_ / "folder");
  EXPECT_THROW(ReadWriteSuiteInfo(dir_ / "folder").get_suite_info_dict(),
               utils::text::TextFileError);
}

TEST_F(SuiteInfoFile, ByteOrderMarkAndCarriageReturnsReadLikePlainLf) {
  const std::string lf =
      "{\n\tname = \"x; y\";\n\thelperSuitesInfo = (\n\t\t{\n\t\t\tfilePath = "
      "\"/s/a.suite\";\n\t\t}\n\t);\n}\n";
  std::string crlf = "\xEF\xBB\xBF";
  for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string cr = lf;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  const SuiteInfoDict expected = ReadWriteSuiteInfo(write("lf", lf)).get_suite_info_dict();
  EXPECT_EQ(expected.size(), 2u);
  EXPECT_EQ(ReadWriteSuiteInfo(write("crlf", crlf)).get_suite_info_dict(), expected);
  EXPECT_EQ(ReadWriteSuiteInfo(write("cr", cr)).get_suite_info_dict(), expected);
  // A non-empty raw text wins over the file; an empty one reads the file.
  EXPECT_EQ(ReadWriteSuiteInfo(write("lf", lf)).get_suite_info_dict(std::string()), expected);
}

TEST_F(SuiteInfoFile, WrittenMapReadsBackEqualInOrder) {
  const std::string source =
      "{\n\tz = 1;\n\tname = \"semi; colon\";\n\tlist = (a, \"b c\", 3);\n\tnested = {\n\t\tk = "
      "\"v\";\n\t};\n\thelperSuitesInfo = (\n\t\t{\n\t\t\tfilePath = \"C:\\\\x.suite\";\n\t\t\t"
      "disabled = 1;\n\t\t}\n\t);\n\ta = \"\\u00e9\";\n}";
  SuiteInfoDict dict = ReadWriteSuiteInfo(dir_ / "x").get_suite_info_dict(source);
  ASSERT_EQ(dict.size(), 6u);
  EXPECT_EQ(dict.entries().front().first, "z");
  const fs::path out = dir_ / "out";
  ReadWriteSuiteInfo::write_to_file(dict, out);
  const std::string written = read(out);
  EXPECT_TRUE(written.starts_with("\xEF\xBB\xBF{z = 1; name = \"semi; colon\"; "));
  EXPECT_TRUE(written.ends_with("; }"));
  EXPECT_EQ(ReadWriteSuiteInfo(out).get_suite_info_dict(), dict);

  SuiteInfoModifier(dict).update_help_suite_paths(out, {"C:\\x\\y.suite", "p;q"}, {});
  const SuiteInfoDict reread = ReadWriteSuiteInfo(out).get_suite_info_dict();
  EXPECT_EQ(reread, dict);
  SuiteInfoDict copy = reread;
  EXPECT_THAT(SuiteInfoModifier(copy).get_helper_suites(), ElementsAre("C:/x/y.suite", "p;q"));
  EXPECT_TRUE(SuiteInfoModifier(copy).get_helped_suites().empty());
  EXPECT_EQ(ReadWriteSuiteInfo::to_text({}), "{; }");
}

TEST_F(SuiteInfoFile, FileTextIsWhatTheWriterWrites) {
  const SuiteInfoDict dicts[] = {
      {},
      {{"a", "1"}},
      {{"multi\nline key", "{\n\tk = \"v\";\n}"}, {"b", "(x,\n y)"}, {"c", "\"\xC3\xA9\""}},
  };
  for (const SuiteInfoDict& dict : dicts) {
    const fs::path out = dir_ / "out";
    ReadWriteSuiteInfo::write_to_file(dict, out);
    const std::string text = ReadWriteSuiteInfo::file_text(dict);
    EXPECT_EQ(read(out), text);
    std::ostringstream streamed;
    ReadWriteSuiteInfo::write_file_text(streamed, dict);
    EXPECT_EQ(streamed.str(), text);
    // The byte-order mark and the platform's line ends, around the LF text.
    utils::text::write_text((dir_ / "reference").string(), ReadWriteSuiteInfo::to_text(dict));
    EXPECT_EQ(text, read(dir_ / "reference"));
  }
  EXPECT_EQ(ReadWriteSuiteInfo::file_text({}), "\xEF\xBB\xBF{; }");
  EXPECT_THROW(ReadWriteSuiteInfo::write_to_file({{"a", "1"}}, dir_ / "no" / "folder"),
               utils::text::TextFileError);
}

TEST_F(SuiteInfoFile, LargerThanTheLimitIsRefusedBeforeReading) {
  constexpr std::size_t kLimit = 64;
  const std::string fits = "{a = " + std::string(kLimit - 8, 'x') + "; }";
  ASSERT_EQ(fits.size(), kLimit);
  // One byte over, and not UTF-8 at all: had it been read, the decoding error would come.
  const fs::path over = write("over", std::string(kLimit + 1, '\xFF'));
  const struct {
    const char* name;
    std::function<SuiteInfoDict()> load;
    bool refused;
  } cases[] = {
      {"file at the limit",
       [&] { return ReadWriteSuiteInfo(write("fits", fits), kLimit).get_suite_info_dict(); },
       false},
      {"raw text at the limit",
       [&] { return ReadWriteSuiteInfo(over, kLimit).get_suite_info_dict(fits); }, false},
      {"file one byte over", [&] { return ReadWriteSuiteInfo(over, kLimit).get_suite_info_dict(); },
       true},
      {"raw text one byte over",
       [&] { return ReadWriteSuiteInfo(over, kLimit).get_suite_info_dict(fits + " "); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused) {
      EXPECT_EQ(c.load().size(), 1u);
      continue;
    }
    try {
      c.load();
      ADD_FAILURE() << "loaded";
    } catch (const UnableToLoadSuiteInfoException& error) {
      EXPECT_EQ(std::string(error.what()),
                "The VLF suite information file: " + over.string() + " is larger than 64 bytes");
    }
  }
  // The real limit, on a sparse file one byte over it: refused from its size alone.
  const fs::path huge = dir_ / "huge";
  std::ofstream(huge, std::ios::binary).close();
  fs::resize_file(huge, kMaxSuiteInfoBytes + 1);
  EXPECT_THROW(ReadWriteSuiteInfo(huge).get_suite_info_dict(), UnableToLoadSuiteInfoException);
}

TEST_F(SuiteInfoFile, ManyEntriesAreReadInLinearTimeUpToTheirLimit) {
  // As many distinct keys as allowed, each repeated once: a search per key would take minutes.
  std::string body;
  for (std::size_t i = 0; i < kMaxSuiteInfoEntries; ++i) body += "k" + std::to_string(i) + " = 1;";
  for (std::size_t i = 0; i < kMaxSuiteInfoEntries; ++i) body += "k" + std::to_string(i) + " = 2;";
  const SuiteInfoDict dict = parse_dict(body);
  ASSERT_EQ(dict.size(), kMaxSuiteInfoEntries);
  EXPECT_EQ(dict.entries().back(),
            SuiteInfoDict::Entry("k" + std::to_string(kMaxSuiteInfoEntries - 1), "2"));
  EXPECT_THROW(parse_dict(body + "one = more;"), SuiteInfoTooLargeError);
  try {
    ReadWriteSuiteInfo(write("many", "{" + body + "one = more; }")).get_suite_info_dict();
    ADD_FAILURE() << "loaded";
  } catch (const UnableToLoadSuiteInfoException& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("has more than 65536 entries"));
  }
}

struct HelperCase {
  const char* name;
  std::string value;
  std::vector<std::string> paths;
  bool fails = false;
};

TEST(SuiteInfoModifier, ReadsEnabledHelperPaths) {
  const HelperCase cases[] = {
      {"empty list", "()", {}},
      {"two entries", "({filePath = \"p\"; }, {filePath = \"q\"; })", {"p", "q"}},
      {"trailing comma", "(\n{\nfilePath = \"p\";\n},\n)", {"p"}},
      {"disabled 1 skipped", "({filePath = \"p\"; disabled = 1; }, {filePath = \"q\"; })", {"q"}},
      {"quoted disabled kept", "({filePath = \"p\"; disabled = \"1\"; })", {"p"}},
      {"disabled 0 kept", "({disabled = 0; filePath = \"p\"; })", {"p"}},
      {"comma inside entry", "({filePath = \"a,b\"; })", {"a,b"}},
      {"compact entry lacks filePath", "({filePath = \"p\";})", {}, true},
      {"unquoted filePath", "({filePath = p; })", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuiteInfoDict dict{{"helperSuitesInfo", c.value}};
    if (c.fails) {
      EXPECT_THROW(SuiteInfoModifier(dict).get_helper_suites(), UnableToLoadSuiteInfoException);
    } else {
      EXPECT_THAT(SuiteInfoModifier(dict).get_helper_suites(), ElementsAreArray(c.paths));
    }
  }
  SuiteInfoDict broken{{"helperSuitesInfo", "({filePath = \"p\"; }})"}};
  EXPECT_THROW(SuiteInfoModifier(broken).get_helper_suites(), SuiteInfoSyntaxError);
}

TEST(SuiteInfoModifier, MissingListsAndRewriteInPlace) {
  SuiteInfoDict dict{{"a", "1"}, {"helpedSuitesInfo", "({filePath = \"h\"; disabled = 1; })"}};
  SuiteInfoModifier modifier(dict);
  try {
    modifier.get_helper_suites();
    ADD_FAILURE() << "no exception";
  } catch (const UnableToLoadSuiteInfoException& e) {
    EXPECT_STREQ(e.what(), "Unable to read helper suites from SuiteInfo");
  }
  SuiteInfoDict empty;
  try {
    SuiteInfoModifier(empty).get_helped_suites();
    ADD_FAILURE() << "no exception";
  } catch (const UnableToLoadSuiteInfoException& e) {
    EXPECT_STREQ(e.what(), "Unable to read helped suites from SuiteInfo");
  }
  modifier.replace_help_suite_paths({"p", "q"}, {});
  EXPECT_EQ(dict,
            (SuiteInfoDict{{"a", "1"},
                           {"helpedSuitesInfo", "()"},
                           {"helperSuitesInfo", "({filePath = \"p\"; }, {filePath = \"q\"; })"}}));
  EXPECT_THAT(SuiteInfoModifier::replace_backslash_in_path_list({"C:\\x\\y.suite", "a/b"}),
              ElementsAre("C:/x/y.suite", "a/b"));
}

}  // namespace
}  // namespace asset_manager
