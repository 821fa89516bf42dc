#include "utils/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_folder.h"

namespace utils::text {
namespace {

namespace fs = std::filesystem;

TEST(Utf8, StrictValidation) {
  const struct {
    std::string bytes;
    std::optional<std::size_t> bad;
  } cases[] = {
      {"plain", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF", 1},
      {"\xC0\xAF", 0},          // overlong "/"
      {"ab\xED\xA0\x80", 2},    // UTF-16 surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"x\xE2\x82", 1},         // cut short
      {"\xC3(", 0},             // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.bytes), c.bad) << c.bytes;
}

TEST(Utf8, DecodeDropsBomFoldsLineEndsAndNamesTheBadByte) {
  EXPECT_EQ(decode_text("\xEF\xBB\xBFone\r\ntwo\rthree\n\r\n"), "one\ntwo\nthree\n\n");
  EXPECT_EQ(decode_text("mid\xEF\xBB\xBF"), "mid\xEF\xBB\xBF");  // only a leading mark goes
  try {
    decode_text("ok\xFFrest");
    FAIL() << "no error";
  } catch (const InvalidUtf8Error& e) {
    EXPECT_STREQ(e.what(),
                 "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
  }
}

class TextFiles : public ::testing::Test {
 protected:
  std::string raw(const fs::path& p) { return tmp_.read(fs::relative(p, dir_)); }
  test_support::TempFolder tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(TextFiles, WriteThenReadRoundTrips) {
  const std::string path = (dir_ / "a.script").string();
  write_text(path, "line 1\nlígne 2\n");
  EXPECT_EQ(raw(path), std::string("\xEF\xBB\xBF") + "line 1" + std::string(kLineEnd) + "lígne 2" +
                           std::string(kLineEnd));
  EXPECT_EQ(read_text(path), "line 1\nlígne 2\n");
  write_text(path, "short");  // an existing file is emptied first
  EXPECT_EQ(read_text(path), "short");
}

TEST_F(TextFiles, ReadFailuresAreNamedErrors) {
  std::ofstream(dir_ / "latin1.txt", std::ios::binary) << "caf\xE9";
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  EXPECT_THROW(read_text((dir_ / "latin1.txt").string()), InvalidUtf8Error);
  EXPECT_THROW(read_text((dir_ / "missing.txt").string()), TextFileError);
  EXPECT_THROW(read_text(dir_.string()), TextFileError);
  EXPECT_THROW(read_text((dir_ / "pipe").string()), TextFileError);  // refused, not blocked on
  EXPECT_THROW(write_text((dir_ / "no" / "such" / "dir.txt").string(), "x"), TextFileError);
  try {
    read_text((dir_ / "missing.txt").string());
  } catch (const TextFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (dir_ / "missing.txt").string() + "'");
  }
}

}  // namespace
}  // namespace utils::text
