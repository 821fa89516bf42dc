#include "platform/private_files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os_faults.h"
#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenRegularForReading, OpensRegularFilesAndRefusesTheRestWithoutWaiting) {
  test_support::TempFolder folder;
  folder.write("file.txt", "content");
  fs::create_directory(folder.path() / "dir");
  struct Case {
    const char* name;
    int error;  // 0: opens
  };
  std::vector<Case> cases = {{"file.txt", 0}, {"dir", EISDIR}, {"missing", ENOENT}};
  // Links and FIFOs where the system has them (Windows has no FIFO in the file system; see
  // os_faults.h for links).
  if (test_support::kCanMakeSymlinks) {
    fs::create_symlink(folder.path() / "file.txt", folder.path() / "link");
    cases.push_back({"link", 0});
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);  // no writer: open would wait
  cases.push_back({"fifo", EINVAL});
#endif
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
