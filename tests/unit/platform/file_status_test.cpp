#include "platform/file_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "long_paths.h"
#include "os_faults.h"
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

#ifdef _WIN32
// NTFS keeps 100 ns units; a path below a file is "not found" (ERROR_PATH_NOT_FOUND).
constexpr std::int64_t kKeptNanoseconds = 123456700;
constexpr int kBelowAFile = ENOENT;
#else
constexpr std::int64_t kKeptNanoseconds = 123456789;
constexpr int kBelowAFile = ENOTDIR;
#endif

TEST(FileStatus, KindAndErrorsCarryErrno) {
  test_support::TempFolder folder;
  const fs::path file = folder.write("file.txt", "x");
  fs::create_directory(folder.path() / "dir");

  EXPECT_EQ(file_status(file).kind, FileKind::kRegular);
  EXPECT_EQ(file_status(folder.path() / "dir").kind, FileKind::kDirectory);
#ifndef _WIN32  // Windows' file systems hold no devices or FIFOs (NUL is a name, not a file)
  EXPECT_EQ(file_status("/dev/null").kind, FileKind::kOther);
#endif
  EXPECT_EQ(status_error(folder.path() / "missing"), ENOENT);
  EXPECT_EQ(status_error(file / "below"), kBelowAFile);
}

TEST(FileStatus, KindFollowsLinks) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  const fs::path file = folder.write("file.txt", "x");
  fs::create_symlink(file, folder.path() / "link");
  fs::create_symlink(folder.path() / "missing", folder.path() / "dangling");

  EXPECT_EQ(file_status(folder.path() / "link").kind, FileKind::kRegular);
  EXPECT_EQ(status_error(folder.path() / "dangling"), ENOENT);
}

TEST(FileStatus, ModificationTimeKeepsWhatTheFileSystemKeeps) {
  test_support::TempFolder folder;
  const fs::path file = folder.write("file.txt", "x");
  ASSERT_TRUE(test_support::set_modification_time(file, 1700000000, 123456789));
  EXPECT_EQ(file_status(file).modified_ns,
            1700000000 * std::int64_t{1000000000} + kKeptNanoseconds);
}

TEST(FileIdentity, DifferentFilesDifferAndAMissingOneHasNone) {
  test_support::TempFolder folder;
  const fs::path a = folder.write("a", "x");
  const fs::path b = folder.write("b", "x");
  ASSERT_TRUE(file_identity(a).has_value());
  EXPECT_EQ(file_identity(a), file_identity(folder.path() / "." / "a"));
  EXPECT_NE(file_identity(a), file_identity(b));
  EXPECT_EQ(file_identity(folder.path() / "missing"), std::nullopt);
}

// A folder deeper than MAX_PATH has an identity too (the walk's guard against a folder mounted
// inside itself relies on it), and each folder its own.
TEST(FileIdentity, FoldersDeeperThanMaxPathHaveTheirOwn) {
  test_support::TempFolder folder;
  const fs::path deep =
      test_support::path_of_length(folder.path() / "a", test_support::kLongPathLength);
  const fs::path other =
      test_support::path_of_length(folder.path() / "b", test_support::kLongPathLength);
  fs::create_directories(deep);
  fs::create_directories(other);
  ASSERT_TRUE(file_identity(deep).has_value());
  EXPECT_EQ(file_identity(deep), file_identity(deep / "."));
  EXPECT_NE(file_identity(deep), file_identity(other));
  EXPECT_NE(file_identity(deep), file_identity(deep.parent_path()));
  test_support::remove_tree(folder.path() / "a");
  test_support::remove_tree(folder.path() / "b");
}

TEST(FileIdentity, SameFileThroughALink) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  const fs::path a = folder.write("a", "x");
  fs::create_symlink(a, folder.path() / "to-a");
  ASSERT_TRUE(file_identity(a).has_value());
  EXPECT_EQ(file_identity(a), file_identity(folder.path() / "to-a"));
}

}  // namespace
}  // namespace platform
