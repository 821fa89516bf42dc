#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenRegularForReading, OpensRegularFilesAndRefusesTheRestWithoutWaiting) {
  test_support::TempFolder folder;
  folder.write("file.txt", "content");
  fs::create_symlink(folder.path() / "file.txt", folder.path() / "link");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);  // no writer: open would wait
  fs::create_directory(folder.path() / "dir");
  const struct {
    const char* name;
    int error;  // 0: opens
  } cases[] = {
      {"file.txt", 0}, {"link", 0}, {"fifo", EINVAL}, {"dir", EISDIR}, {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    std::FILE* file = open_regular_for_reading(folder.path() / c.name);
    if (c.error == 0) {
      ASSERT_NE(file, nullptr);
      char text[16] = {};
      EXPECT_EQ(std::fread(text, 1, sizeof(text), file), 7u);
      EXPECT_STREQ(text, "content");
      std::fclose(file);
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace
}  // namespace platform
