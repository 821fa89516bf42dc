#include "utils/text.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <vector>

#include "os_faults.h"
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

// The in-place form gives what the copying form gives, errors included.
TEST(Utf8, DecodingInPlaceMatchesTheCopyingForm) {
  for (const std::string& bytes : std::vector<std::string>{
           "\xEF\xBB\xBFone\r\ntwo\rthree\n\r\n", "\r", "\r\r\n\n", "", "mid\xEF\xBB\xBF",
           std::string("nul\0inside\r\n", 13), "\xEF\xBB\xBF"}) {
    EXPECT_EQ(decode_text_in_place(bytes), decode_text(bytes)) << bytes;
  }
  EXPECT_THROW(decode_text_in_place("ok\xFFrest"), InvalidUtf8Error);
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
  EXPECT_THROW(read_text((dir_ / "latin1.txt").string()), InvalidUtf8Error);
  EXPECT_THROW(read_text((dir_ / "missing.txt").string()), TextFileError);
  EXPECT_THROW(read_text(dir_.string()), TextFileError);
#ifndef _WIN32  // Windows' file systems hold no FIFOs
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  EXPECT_THROW(read_text((dir_ / "pipe").string()), TextFileError);  // refused, not blocked on
#endif
  EXPECT_THROW(write_text((dir_ / "no" / "such" / "dir.txt").string(), "x"), TextFileError);
  try {
    read_text((dir_ / "missing.txt").string());
  } catch (const TextFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (dir_ / "missing.txt").string() + "'");
  }
}

// A size limit is checked against the file's size before anything is read, so a file far larger
// than memory (here a sparse one) is refused at no cost; a file at the limit is read whole.
TEST_F(TextFiles, FilesOverTheLimitAreRefusedBeforeReading) {
  const std::string sparse = (dir_ / "sparse.txt").string();
  ASSERT_TRUE(test_support::make_sparse_file(sparse, std::uint64_t{64} << 30));
  const std::string exact = tmp_.write("exact.txt", "0123456789");
  const struct {
    std::string path;
    std::size_t limit;
    bool refused;
  } cases[] = {{sparse, 1 << 20, true}, {exact, 9, true}, {exact, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    if (c.refused) {
      EXPECT_THROW(read_text(c.path, c.limit), FileTooLargeError);
      EXPECT_THROW(read_bytes(c.path, c.limit), FileTooLargeError);
    } else {
      EXPECT_EQ(read_text(c.path, c.limit), "0123456789");
    }
  }
  try {
    read_bytes(sparse, 1 << 20);
  } catch (const FileTooLargeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "File of 68719476736 bytes is larger than 1048576 bytes: '" + sparse + "'");
  }
}

// A file that reports no size (like those of /proc) is read in blocks, and still within the limit.
TEST_F(TextFiles, FilesWithoutASizeAreReadWithinTheLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no files without a size (Linux's /proc)";
#else
  const std::string status = read_text("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_THROW(read_text("/proc/self/status", 16), FileTooLargeError);
#endif
}

// Writing never blocks on, empties or writes into something that is not a regular file: a FIFO
// without a reader (where opening for writing would wait for ever), one with a reader, a folder.
TEST_F(TextFiles, WritingRefusesWhatIsNotARegularFile) {
#ifdef _WIN32
  const std::string folder = dir_.string();
  try {
    write_text(folder, "x");
    ADD_FAILURE() << "written";
  } catch (const TextFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Not a regular file: '" + folder + "'");
  }
#else
  const std::string lonely = (dir_ / "lonely").string();
  const std::string read = (dir_ / "read").string();
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(read.c_str(), 0600), 0);
  const int reader = ::open(read.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {lonely, read, dir_.string()}) {
    SCOPED_TRACE(path);
    try {
      write_text(path, "x");
      ADD_FAILURE() << "written";
    } catch (const TextFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Not a regular file: '" + path + "'");
    }
  }
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0);  // nothing came through, and no writer is left
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(lonely));
#endif
}

}  // namespace
}  // namespace utils::text
