#include "agent/settings/ini_config_parser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_folder.h"

namespace agent {
namespace {

using Items = IniConfigParser::Items;

struct GoodFile {
  const char* name;
  const char* text;
  const char* section;
  Items expected;
};

TEST(IniConfigParser, ReadsSectionsWithDefaultsContinuationsAndReferences) {
  const GoodFile cases[] = {
      {"separators and blanks",
       "[a]\nkey = v 1 \nother:x\nthird\t=\tq\n",
       "a",
       {{"key", "v 1"}, {"other", "x"}, {"third", "q"}}},
      {"keys lower-cased, values kept",
       "[A]\nHost_URL = HTTPS://X\n",
       "A",
       {{"host_url", "HTTPS://X"}}},
      {"first delimiter splits",
       "[a]\nurl = http://h:1/p=2\nk: a=b\n",
       "a",
       {{"url", "http://h:1/p=2"}, {"k", "a=b"}}},
      {"comments whole-line only",
       "# top\n[a]\n; note\n  # indented\nk = v ; not a comment # x\n",
       "a",
       {{"k", "v ; not a comment # x"}}},
      {"continuation lines and kept blank lines",
       "[a]\nk = one\n  two\n\n   three\nn = 2\n\n",
       "a",
       {{"k", "one\ntwo\n\nthree"}, {"n", "2"}}},
      {"continuation needs more indent than the key",
       "[a]\n  k = one\n  n = two\n",
       "a",
       {{"k", "one"}, {"n", "two"}}},
      {"DEFAULT first, overridden in place",
       "[DEFAULT]\nx = d\ny = dy\n[a]\nz = 1\ny = own\n",
       "a",
       {{"x", "d"}, {"y", "own"}, {"z", "1"}}},
      {"references in section, DEFAULT and other sections",
       "[DEFAULT]\nroot = /srv\n[b]\nport = 9\n[a]\nhome = ${root}/h\nurl = x:${b:port}\n"
       "all = ${home}${URL}\n",
       "a",
       {{"root", "/srv"}, {"home", "/srv/h"}, {"url", "x:9"}, {"all", "/srv/hx:9"}}},
      {"dollar escape", "[a]\nsecret = s3cr$$t$$\n", "a", {{"secret", "s3cr$t$"}}},
      {"nested reference resolved in its own section",
       "[b]\nv = ${w}\nw = deep\n[a]\nk = ${b:v}\n",
       "a",
       {{"k", "deep"}}},
      {"CR LF and CR line ends, byte-order mark",
       "\xEF\xBB\xBF[a]\r\nk = 1\rn = 2\r\n",
       "a",
       {{"k", "1"}, {"n", "2"}}},
      {"header keeps text up to the last bracket", "[a]b] trailing\nk = 1\n", "a]b", {{"k", "1"}}},
      {"empty value", "[a]\nk =\n", "a", {{"k", ""}}},
  };
  for (const auto& c : cases) {
    IniConfigParser parser;
    parser.read_string(c.text, "/x.ini");
    EXPECT_EQ(parser.get_config_items_by_section(c.section), c.expected) << c.name;
  }
}

TEST(IniConfigParser, ContinuationLinesStopAtHeadersAndEmptyKeys) {
  IniConfigParser parser;
  parser.read_string("[a]\nk = 1\n  # note\n  2\n[b]\n  n = 3\n", "/x.ini");
  EXPECT_EQ(parser.get("a", "k"), "1\n2");
  EXPECT_EQ(parser.get_config_items_by_section("b"), (Items{{"n", "3"}}));

  // A line with an empty key takes no continuation: the indented line is an error of its own.
  IniConfigParser empty_key;
  try {
    empty_key.read_string("[a]\n= v\n  x\n", "/x.ini");
    ADD_FAILURE() << "no error";
  } catch (const ParsingError& e) {
    EXPECT_STREQ(e.what(),
                 "Source contains parsing errors: '/x.ini'\n\t[line  2]: no option name before the "
                 "separator\n\t[line  3]: no '=' or ':' in the line");
  }
}

TEST(IniConfigParser, ListsSectionsInFileOrderWithoutDefault) {
  IniConfigParser parser;
  parser.read_string("[z]\n[DEFAULT]\nk = 1\n[a]\n[DEFAULT]\nm = 2\n", "/x.ini");
  EXPECT_EQ(parser.sections(), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(parser.get("a", "M"), "2");
}

struct BadFile {
  const char* name;
  const char* text;
  const char* message;
};

// Error texts keep the kind, the file, the line and the option, never a value: any value may be a
// secret, so every case below carries one ("s3cr") that must not show.
TEST(IniConfigParser, RefusesMalformedFilesNamingThePlaceButNotTheValue) {
  const BadFile cases[] = {
      {"duplicate section", "[a]\n[b]\n\n\n\n[a]\n",
       "While reading from '/x.ini' [line  6]: section 'a' already exists"},
      {"duplicate key, any case", "[a]\nKey = s3cr\nkey = s3cr\n",
       "While reading from '/x.ini' [line  3]: option 'key' in section 'a' already exists"},
      {"duplicate key in DEFAULT across headers", "[DEFAULT]\nk = 1\n[DEFAULT]\nk = 2\n",
       "While reading from '/x.ini' [line  4]: option 'k' in section 'DEFAULT' already exists"},
      {"option before the first section", "\nK = s3cr\n[a]\n",
       "File contains no section headers.\nfile: '/x.ini', line: 2, option 'k'"},
      {"line before the first section without separator", "s3cr\n[a]\n",
       "File contains no section headers.\nfile: '/x.ini', line: 1"},
      {"lines without separator or name, all listed", "[a]\np$s3cr\nk = 1\n= s3cr\n",
       "Source contains parsing errors: '/x.ini'\n\t[line  2]: no '=' or ':' in the line\n\t"
       "[line  4]: no option name before the separator"},
  };
  for (const auto& c : cases) {
    IniConfigParser parser;
    try {
      parser.read_string(c.text, "/x.ini");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const IniConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(IniConfigParser, RefusesBadReferencesWhenReadNamingThePlaceButNotTheValue) {
  const BadFile cases[] = {
      {"missing key", "[a]\nk = s3cr${s3cr}\n",
       "Bad value substitution: option 'k' in section 'a' ('/x.ini' [line  2]) contains an "
       "interpolation key which is not a valid option name"},
      {"missing section", "[a]\nk = ${s3cr:x}\n",
       "Bad value substitution: option 'k' in section 'a' ('/x.ini' [line  2]) contains an "
       "interpolation key which is not a valid option name"},
      {"self reference", "[a]\nk = s3cr${k}\n",
       "Recursion limit exceeded in value substitution: option 'k' in section 'a' ('/x.ini' "
       "[line  2]) contains an interpolation key which cannot be substituted in 10 steps"},
      {"lone dollar", "[a]\n\nk = p$s3cr\n",
       "Bad value syntax: option 'k' in section 'a' ('/x.ini' [line  3]): '$' must be followed "
       "by '$' or '{'"},
      {"dollar at the end", "[a]\nk = s3cr$\n",
       "Bad value syntax: option 'k' in section 'a' ('/x.ini' [line  2]): '$' must be followed "
       "by '$' or '{'"},
      {"unclosed reference", "[a]\nk = ${s3cr\n",
       "Bad value syntax: option 'k' in section 'a' ('/x.ini' [line  2]): bad interpolation "
       "variable reference"},
      {"two colons", "[a]\nk = ${a:b:c}s3cr\n",
       "Bad value syntax: option 'k' in section 'a' ('/x.ini' [line  2]): more than one ':' in an "
       "interpolation reference"},
      // The failing value is the referenced one: it is the one named, where it was read.
      {"bad value in DEFAULT, reached through a reference", "[DEFAULT]\nd = s$3cr\n[a]\nk = ${d}\n",
       "Bad value syntax: option 'd' in section 'a' ('/x.ini' [line  2]): '$' must be followed "
       "by '$' or '{'"},
  };
  for (const auto& c : cases) {
    IniConfigParser parser;
    parser.read_string(c.text, "/x.ini");
    try {
      parser.get_config_items_by_section("a");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const IniConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

TEST(IniConfigParser, StopsValuesThatMultiplyBeyondTheLimit) {
  // Each level doubles the value: 2^10 copies of a 32 KiB text exceed the limit.
  std::string text = "[a]\nv0 = " + std::string(32 * 1024, 'x') + "\n";
  for (int i = 1; i <= 10; ++i) {
    text += "v" + std::to_string(i) + " = ${v" + std::to_string(i - 1) + "}${v" +
            std::to_string(i - 1) + "}\n";
  }
  IniConfigParser parser;
  parser.read_string(text, "/x.ini");
  EXPECT_THROW(parser.get("a", "v10"), InterpolationSyntaxError);
  EXPECT_EQ(parser.get("a", "v2").size(), 4u * 32 * 1024);
}

TEST(IniConfigParser, MissingSectionAndOptionAreNamed) {
  IniConfigParser parser;
  parser.read_string("[a]\nk = 1\n", "/x.ini");
  EXPECT_THROW(parser.get_config_items_by_section("b"), NoSectionError);
  try {
    parser.get("a", "host_url");
    ADD_FAILURE();
  } catch (const NoOptionError& e) {
    EXPECT_STREQ(e.what(), "No option 'host_url' in section: 'a'");
  }
}

class IniFileTest : public ::testing::Test {
 protected:
  test_support::TempFolder dir_;
};

TEST_F(IniFileTest, ReadsExistingFilesAndIgnoresMissingOnes) {
  IniConfigParser parser;
  parser.read_ini_file(dir_.str("absent.ini"));
  EXPECT_TRUE(parser.sections().empty());
  const std::string path = dir_.write("ok.ini", "[a]\nk = 1\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  parser.read_ini_file(path);
  EXPECT_EQ(parser.get("a", "k"), "1");
  // Windows deletes no read-only file: writable again, so that the folder can be removed.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
}

// `path` as Python's repr() shows it, as the messages name files: quoted, a backslash (Windows'
// separator) doubled.
std::string py_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "'";
}

TEST_F(IniFileTest, RefusesFoldersInvalidUtf8AndHugeFiles) {
  const std::string folder = dir_.str("folder.ini");
  std::filesystem::create_directory(folder);
  const std::string latin1 = dir_.write("latin1.ini", "[a]\r\n\r\nk = caf\xff\n");
  const std::string huge =
      dir_.write("huge.ini", "[a]\nk = " + std::string(IniConfigParser::kMaxFileBytes, 'x') + "\n");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {folder, "[Errno 21] Is a directory: '" + folder + "'"},
      // The offending byte is part of a value: the line is named instead.
      {latin1, "File " + py_quoted(latin1) + " is not valid UTF-8 [line  3]"},
      {huge, "File is larger than 16 MiB: " + py_quoted(huge)},
  };
  for (const auto& c : cases) {
    IniConfigParser parser;
    try {
      parser.read_ini_file(c.path);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace agent
