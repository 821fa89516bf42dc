#include "asset_manager/common/file_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class FileScan : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("file_scan_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& local, const std::string& bytes) {
    const fs::path path = dir_ / local;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(FileScan, ChecksumOfContentAcrossChunkBoundaries) {
  std::string pattern;
  for (int i = 0; i < 10000; ++i) pattern += static_cast<char>(i % 251);
  const struct {
    std::string content;
    const char* sha1;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(4096, 'a'), "8c51fb6a0b587ec95ca74acfa43df7539b486297"},
      {pattern, "29522e73f5c67d3fff39d936ae0bb542db8b05b5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_checksum(write("f", c.content)), c.sha1) << c.content.size();
  }
  EXPECT_THROW(calculate_checksum(dir_ / "missing"), fs::filesystem_error);
  EXPECT_THROW(calculate_checksum(dir_), fs::filesystem_error);  // a folder is no file
}

TEST(ReadChunks, GivesFixedSizeChunksThenTheRest) {
  std::istringstream input(std::string(10, 'x'));
  std::vector<std::size_t> sizes;
  read_chunks(
      input, [&](std::string_view chunk) { sizes.push_back(chunk.size()); }, 4);
  EXPECT_THAT(sizes, ElementsAre(4u, 4u, 2u));
  std::istringstream empty;
  read_chunks(empty, [&](std::string_view) { ADD_FAILURE() << "chunk from empty stream"; });
}

TEST_F(FileScan, WalkYieldsFilesAndLinksDepthFirstWithoutFollowing) {
  write("top.txt", "1");
  write("a/b/deep.txt", "2");
  write("a/mid.txt", "3");
  fs::create_directories(dir_ / "empty");
  write("outside/secret.txt", "4");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "a" / "dirlink");
  fs::create_symlink(dir_ / "top.txt", dir_ / "filelink");
  fs::create_symlink(dir_ / "nothing", dir_ / "broken");

  std::vector<std::string> seen;
  scantree(dir_, [&](const fs::directory_entry& entry) {
    seen.push_back(get_local_path(entry.path(), dir_));
  });
  EXPECT_THAT(seen, UnorderedElementsAre("top.txt", "a/b/deep.txt", "a/mid.txt", "a/dirlink",
                                         "outside/secret.txt", "filelink", "broken"));
  // Depth-first: the files of "a" come together, wherever "a" is met.
  const auto first_a = std::find_if(seen.begin(), seen.end(),
                                    [](const std::string& p) { return p.starts_with("a/"); });
  ASSERT_NE(first_a, seen.end());
  EXPECT_TRUE(
      std::all_of(first_a, first_a + 3, [](const std::string& p) { return p.starts_with("a/"); }));

  EXPECT_THROW(scantree(dir_ / "missing", [](const fs::directory_entry&) {}), fs::filesystem_error);
}

// A folder mounted inside itself leads back onto the way down without any link: the walk does not
// enter it (without the guard it would go on until the path is too long). The mount lives in a
// mount namespace of a child process of its own, so nothing of it outlives the child or is seen by
// anyone else.
TEST_F(FileScan, WalkEndsOnAFolderMountedInsideItself) {
  write("f.txt", "1");
  fs::create_directories(dir_ / "again");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir_.c_str(), (dir_ / "again").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);  // no right to mount here
    }
    std::vector<std::string> seen;
    try {
      scantree(dir_, [&](const fs::directory_entry& entry) {
        seen.push_back(get_local_path(entry.path(), dir_));
      });
    } catch (...) {
      ::_exit(2);
    }
    std::sort(seen.begin(), seen.end());
    ::_exit(seen == std::vector<std::string>{"f.txt"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting is not permitted";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PathForms, LocalAndRemotePaths) {
  EXPECT_EQ(get_local_path(fs::path("/x/asset") / "a" / "b" / "f.txt", "/x/asset"), "a/b/f.txt");
  EXPECT_EQ(get_local_path("/x/asset/odd\\name", "/x/asset"), "odd/name");
  EXPECT_EQ(get_remote_path("a/b c.txt", "/api/v1/assets/x/versions/7"),
            "/api/v1/assets/x/versions/7/files/a/b c.txt");
}

TEST(PathForms, UnsafeLocalPathsAreRefused) {
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"a/b.txt", true},
      {"a..b/..c", true},
      {"./a", true},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\x", false},
      {"/etc/passwd", false},
      {"\\\\server\\share", false},
      {"", false},
      {std::string("a\0/../../x", 10), false},
#ifdef _WIN32
      {"C:x", false},
#else
      {"C:x", true},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_local_path(c.path), c.safe) << c.path;
    if (!c.safe) {
      EXPECT_THROW(local_file_path("/asset", c.path), UnsafeLocalPathError) << c.path;
    }
  }
  EXPECT_EQ(local_file_path("/asset", "a/b"), fs::path("/asset/a/b"));
}

}  // namespace
}  // namespace asset_manager
