#include "platform/file_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The errno value that file_status reports for `path`; 0 when it reports none.
int status_error(const fs::path& path) {
  try {
    file_status(path);
    return 0;
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().category(), std::generic_category());
    return error.code().value();
  }
}

TEST(FileStatus, KindFollowsLinksAndErrorsCarryErrno) {
  test_support::TempFolder folder;
  const fs::path file = folder.write("file.txt", "x");
  fs::create_directory(folder.path() / "dir");
  fs::create_symlink(file, folder.path() / "link");
  fs::create_symlink(folder.path() / "missing", folder.path() / "dangling");

  EXPECT_EQ(file_status(file).kind, FileKind::kRegular);
  EXPECT_EQ(file_status(folder.path() / "link").kind, FileKind::kRegular);
  EXPECT_EQ(file_status(folder.path() / "dir").kind, FileKind::kDirectory);
  EXPECT_EQ(file_status("/dev/null").kind, FileKind::kOther);
  EXPECT_EQ(status_error(folder.path() / "missing"), ENOENT);
  EXPECT_EQ(status_error(folder.path() / "dangling"), ENOENT);
  EXPECT_EQ(status_error(file / "below"), ENOTDIR);
}

TEST(FileStatus, ModificationTimeKeepsNanoseconds) {
  test_support::TempFolder folder;
  const fs::path file = folder.write("file.txt", "x");
  const timespec times[2] = {{1600000000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_status(file).modified_ns, 1700000000123456789);
}

TEST(FileIdentity, SameFileThroughALinkDifferentFilesDiffer) {
  test_support::TempFolder folder;
  const fs::path a = folder.write("a", "x");
  const fs::path b = folder.write("b", "x");
  fs::create_symlink(a, folder.path() / "to-a");

  ASSERT_TRUE(file_identity(a).has_value());
  EXPECT_EQ(file_identity(a), file_identity(folder.path() / "to-a"));
  EXPECT_NE(file_identity(a), file_identity(b));
  EXPECT_EQ(file_identity(folder.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace platform
