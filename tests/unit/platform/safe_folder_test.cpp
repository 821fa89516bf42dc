#include "platform/safe_folder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <fstream>
#include <sstream>

#include "os_faults.h"
#include "temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (is_temporary_name(entry.path().filename().string())) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(SafeFolder, TemporaryReachesItsNameOnlyOnCommit) {
  test_support::TempFolder folder;
  folder.write("file.txt", "old content");
#ifndef _WIN32  // Windows keeps no permission bits, only a read-only attribute
  fs::permissions(folder.path() / "file.txt", fs::perms(0750));
#endif
  const SafeFolder root = SafeFolder::open_root(folder.path(), false);
  {
    TempFile temp = root.create_temporary();
    EXPECT_TRUE(is_temporary_name(temp.name())) << temp.name();
    temp.write("new", folder.path() / "file.txt");
    EXPECT_EQ(read(folder.path() / "file.txt"), "old content");
    temp.commit("file.txt");
  }
  EXPECT_EQ(read(folder.path() / "file.txt"), "new");
#ifndef _WIN32
  // Only the content changed: the replaced file's permissions stay.
  EXPECT_EQ(fs::status(folder.path() / "file.txt").permissions(), fs::perms(0750));
#endif
  {
    TempFile abandoned = root.create_temporary();
    abandoned.write("half", folder.path() / "file.txt");
  }  // dropped without a commit: as after a failed transfer
  EXPECT_EQ(read(folder.path() / "file.txt"), "new");
  EXPECT_TRUE(temporaries(folder.path()).empty());
}

TEST(SafeFolder, TemporaryNamesAreOursAlone) {
  struct Case {
    std::string name;
    bool ours;
  };
  const Case cases[] = {
      {".nuv-tmp-0123456789abcdef", true},  {".nuv-tmp-0123456789abcde", false},
      {".nuv-tmp-0123456789ABCDEF", false}, {".nuv-tmp-0123456789abcdefa", false},
      {"nuv-tmp-0123456789abcdef", false},  {".nuv-tmp-0123456789abcdeg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.ours) << c.name;
}

TEST(SafeFolder, CommitReplacesALinkAndNeverWritesThroughIt) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  const fs::path outside = folder.path() / "outside.txt";
  folder.write("outside.txt", "keep me");
  fs::create_directory(folder.path() / "assets");
  fs::create_symlink(outside, folder.path() / "assets" / "SuiteInfo");
  const SafeFolder assets = SafeFolder::open_root(folder.path() / "assets", false);
  TempFile temp = assets.create_temporary();
  temp.write("server bytes", folder.path() / "assets" / "SuiteInfo");
  temp.commit("SuiteInfo");
  EXPECT_EQ(read(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(folder.path() / "assets" / "SuiteInfo"));
  EXPECT_EQ(read(folder.path() / "assets" / "SuiteInfo"), "server bytes");
}

TEST(SafeFolder, ChildRefusesOrReplacesLinksByMode) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  fs::create_directories(folder.path() / "elsewhere");
  fs::create_directories(folder.path() / "asset");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "asset" / "sub");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "asset" / ".vam");
  folder.write("asset/file", "x");
  const SafeFolder asset = SafeFolder::open_root(folder.path() / "asset", false);

  EXPECT_THROW(asset.child("sub", ChildMode::kCreate), UnsafeWriteError);
  EXPECT_THROW(asset.child("file", ChildMode::kCreate), UnsafeWriteError);
  EXPECT_THROW(asset.child("missing", ChildMode::kOpen), fs::filesystem_error);

  bool created = false;
  const SafeFolder vam = asset.child(".vam", ChildMode::kReplaceLink, &created);
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder.path() / "asset" / ".vam")));
  EXPECT_TRUE(fs::exists(folder.path() / "elsewhere"));

  const SafeFolder made = asset.child("new", ChildMode::kCreate, &created);
  EXPECT_TRUE(created);
  asset.child("new", ChildMode::kCreate, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(asset.kind("sub"), EntryKind::kLink);
  EXPECT_EQ(asset.kind("file"), EntryKind::kFile);
  EXPECT_EQ(asset.kind("new"), EntryKind::kFolder);
  EXPECT_EQ(asset.kind("none"), EntryKind::kMissing);
}

TEST(SafeFolder, AFolderSwappedForALinkAfterItWasOpenedIsNotFollowed) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  fs::create_directories(folder.path() / "asset" / "sub");
  fs::create_directories(folder.path() / "elsewhere");
  const SafeFolder asset = SafeFolder::open_root(folder.path() / "asset", false);
  const SafeFolder sub = asset.child("sub", ChildMode::kOpen);
  // The folder is moved away and a link put in its place: what was opened stays the real one.
  fs::rename(folder.path() / "asset" / "sub", folder.path() / "asset" / "moved");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "asset" / "sub");
  TempFile temp = sub.create_temporary();
  temp.write("data", "file");
  temp.commit("file");
  EXPECT_TRUE(fs::is_empty(folder.path() / "elsewhere"));
  EXPECT_EQ(read(folder.path() / "asset" / "moved" / "file"), "data");
}

TEST(SafeFolder, TreeWithoutFilesIsRemovedAndATreeWithFilesStays) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  fs::create_directories(folder.path() / "empty" / "a" / "b");
  fs::create_directories(folder.path() / "full" / "a");
  folder.write("full/a/file", "x");
  fs::create_directories(folder.path() / "linked");
  fs::create_symlink(folder.path() / "empty", folder.path() / "linked" / "to-folder");
  const SafeFolder root = SafeFolder::open_root(folder.path(), false);
  EXPECT_TRUE(root.remove_tree_without_files("empty"));
  EXPECT_FALSE(fs::exists(folder.path() / "empty"));
  EXPECT_FALSE(root.remove_tree_without_files("full"));
  EXPECT_TRUE(fs::exists(folder.path() / "full" / "a" / "file"));
  EXPECT_FALSE(root.remove_tree_without_files("linked"));  // a link is not a folder
  EXPECT_TRUE(fs::is_symlink(folder.path() / "linked" / "to-folder"));
}

TEST(SafeFolder, WriteErrorsCarryTheSystemsReasonAndTheShownPath) {
#ifdef _WIN32
  GTEST_SKIP() << "no device that fails every write (/dev/full) on Windows";
#else
  if (fs::exists("/dev/full") == false) GTEST_SKIP() << "no /dev/full on this system";
  test_support::TempFolder folder;
  const SafeFolder root = SafeFolder::open_root(folder.path(), false);
  TempFile temp = root.create_temporary();
  // Writing to /dev/full fails with ENOSPC, as a full disk does.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, temp.descriptor()), 0);
  ::close(full);
  try {
    temp.write("bytes", folder.path() / "a.txt");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos);
    EXPECT_EQ(error.path1(), folder.path() / "a.txt");
  }
#endif
}

TEST(FolderLock, OneHolderAcrossProcessesAndReleasedWhenTheHolderDies) {
#ifdef _WIN32
  GTEST_SKIP() << "holds the lock in a forked child; Windows has no fork()";
#else
  test_support::TempFolder folder;
  const SafeFolder root = SafeFolder::open_root(folder.path(), false);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FolderLock::try_acquire(root, "lock");
    const char byte = lock ? '1' : '0';
    [[maybe_unused]] auto wrote = ::write(ready[1], &byte, 1);
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');

  std::optional<long> holder;
  EXPECT_FALSE(FolderLock::try_acquire(root, "lock", &holder));
  EXPECT_EQ(holder, static_cast<long>(child));
  // A second holder inside one process is refused too.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto first = FolderLock::try_acquire(root, "lock");
  EXPECT_TRUE(first);
  EXPECT_FALSE(FolderLock::try_acquire(root, "lock"));
  first.reset();
  EXPECT_TRUE(FolderLock::try_acquire(root, "lock"));
  ::close(ready[0]);
  ::close(ready[1]);
#endif
}

TEST(FolderLock, RefusesALinkUnderItsName) {
  NUV_SKIP_UNLESS_SYMLINKS();
  test_support::TempFolder folder;
  folder.write("target", "keep");
  fs::create_symlink(folder.path() / "target", folder.path() / "lock");
  const SafeFolder root = SafeFolder::open_root(folder.path(), false);
  EXPECT_THROW(FolderLock::try_acquire(root, "lock"), UnsafeWriteError);
  EXPECT_EQ(read(folder.path() / "target"), "keep");
}

}  // namespace
}  // namespace platform
