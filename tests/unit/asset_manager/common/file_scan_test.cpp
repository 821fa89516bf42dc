#include "asset_manager/common/file_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "long_paths.h"
#include "os_faults.h"
#include "platform/file_status.h"
#include "temp_folder.h"
#include "utils/log.h"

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

// Around and far past Windows' MAX_PATH, where MinGW-w64's own listing lists the working
// directory instead: the walk lists each folder itself, so every length is walked whole, and the
// files found there are hashed and read like any other.
TEST_F(FileScan, FoldersLongerThanMaxPathAreWalkedWhole) {
  for (const std::size_t length : {259u, 260u, 400u, 600u}) {
    SCOPED_TRACE(length);
    const fs::path root = dir_ / std::to_string(length);
    const fs::path deep = test_support::path_of_length(root, length);
    fs::create_directories(deep);
    std::ofstream(deep / "f.txt", std::ios::binary) << "deep";
    const test_support::InFolder elsewhere(dir_);  // what a wrong listing would show
    // From above (the folder is entered) and from the folder itself.
    for (const fs::path& start : {root, deep}) {
      std::vector<fs::path> seen;
      EXPECT_TRUE(scantree(start, [&](const fs::path& e) { seen.push_back(e); }).empty());
      EXPECT_THAT(seen, ElementsAre(deep / "f.txt"));
    }
    EXPECT_EQ(calculate_checksum(deep / "f.txt"), "3dde59ff3d79fc2322f4192f74c1d1af30d32cc6");
    EXPECT_EQ(platform::file_status(deep / "f.txt").kind, platform::FileKind::kRegular);
    EXPECT_EQ(platform::file_status(deep).kind, platform::FileKind::kDirectory);
    test_support::remove_tree(root);
    EXPECT_FALSE(fs::exists(root));
  }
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

TEST_F(FileScan, WalkYieldsFilesAndLinksToFilesDepthFirstWithoutFollowing) {
  write("top.txt", "1");
  write("a/b/deep.txt", "2");
  write("a/mid.txt", "3");
  fs::create_directories(dir_ / "empty");
  write("outside/secret.txt", "4");
  std::vector<std::string> files = {"top.txt", "a/b/deep.txt", "a/mid.txt", "outside/secret.txt"};
  // The walk's order and local paths are checked without links where none can be made.
  if (test_support::kCanMakeSymlinks) {
    fs::create_directory_symlink(dir_ / "outside", dir_ / "a" / "dirlink");
    fs::create_symlink(dir_ / "top.txt", dir_ / "filelink");
    fs::create_symlink(dir_ / "nothing", dir_ / "broken");
    files.push_back("filelink");
  }

  std::vector<std::string> seen;
  const LeftOutEntries left_out =
      scantree(dir_, [&](const fs::path& entry) { seen.push_back(get_local_path(entry, dir_)); });
  EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(files));
  // Depth-first: the files of "a" come together, wherever "a" is met.
  const auto first_a = std::find_if(seen.begin(), seen.end(),
                                    [](const std::string& p) { return p.starts_with("a/"); });
  ASSERT_NE(first_a, seen.end());
  EXPECT_TRUE(
      std::all_of(first_a, first_a + 2, [](const std::string& p) { return p.starts_with("a/"); }));
  if (test_support::kCanMakeSymlinks) {
    // The link to a folder and the dangling link are no files of the asset.
    EXPECT_EQ(left_out.links, 2u);
    EXPECT_THAT(left_out.lines(),
                ElementsAre("Leaving out 2 symbolic links that do not lead to a file"));
  } else {
    EXPECT_TRUE(left_out.empty());
  }

  EXPECT_THROW(scantree(dir_ / "missing", [](const fs::path&) {}), fs::filesystem_error);
}

// Captures the lines of the asset manager's logger, "[level] message" each, while it lives.
class ServiceLogCapture {
 public:
  ServiceLogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%n [%l] %v");
    utils::log::install_outputs({sink}, spdlog::level::debug);
  }
  ~ServiceLogCapture() { utils::log::install_outputs({}, spdlog::level::warn); }
  ServiceLogCapture(const ServiceLogCapture&) = delete;
  ServiceLogCapture& operator=(const ServiceLogCapture&) = delete;

  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

// FIFOs, sockets, devices and links that lead to none of the asset's files are counted and
// logged, never opened: a FIFO without a writer would hold the walk (and the checksum) forever.
TEST_F(FileScan, WalkLeavesOutWhatIsNoFileAndSaysSoOncePerKind) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, device nodes and symbolic links cannot be made on Windows";
#else
  write("keep.txt", "1");
  write("sub/also.txt", "2");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "sub" / "pipe2").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "pipe", dir_ / "to_pipe");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "to_sub");
  fs::create_symlink(dir_ / "keep.txt", dir_ / "sub" / "to_keep");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / "sock").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const bool device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  std::vector<std::string> seen;
  std::string log;
  LeftOutEntries left_out;
  {
    ServiceLogCapture capture;
    left_out =
        scantree(dir_, [&](const fs::path& entry) { seen.push_back(get_local_path(entry, dir_)); });
    log = capture.text();
  }
  ::close(listener);
  EXPECT_THAT(seen, UnorderedElementsAre("keep.txt", "sub/also.txt", "sub/to_keep"));
  EXPECT_EQ(left_out.fifos, 2u);
  EXPECT_EQ(left_out.links, 2u);
  EXPECT_EQ(left_out.sockets, 1u);
  EXPECT_EQ(left_out.devices, device ? 1u : 0u);
  std::string expected =
      "versioned-asset-manager [warning] Leaving out 2 symbolic links that do not lead to a file\n"
      "versioned-asset-manager [warning] Leaving out 2 FIFOs\n"
      "versioned-asset-manager [warning] Leaving out 1 socket\n";
  if (device) expected += "versioned-asset-manager [warning] Leaving out 1 device\n";
  EXPECT_EQ(log, expected);

  // A walk that leaves nothing out says nothing.
  fs::remove_all(dir_);
  write("only.txt", "x");
  ServiceLogCapture quiet;
  EXPECT_TRUE(scantree(dir_, [](const fs::path&) {}).empty());
  EXPECT_EQ(quiet.text(), "");
#endif
}

// Folders refused for lack of permission (to list or to search) are passed over and named; the
// walked folder itself must be readable.
TEST_F(FileScan, WalkPassesOverUnreadableFoldersAndNamesThem) {
#ifdef _WIN32
  GTEST_SKIP() << "needs folders locked by POSIX permissions for a user without root's rights";
#else
  write("a.txt", "1");
  write("locked/x", "2");
  write("unsearchable/y", "3");
  write("open/z", "4");
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ / "locked").c_str(), 0);
  ::chmod((dir_ / "unsearchable").c_str(), 0744);  // r-- for others: names but no files
  const fs::path dir = dir_;
  EXPECT_EXIT(test_support::run_unprivileged([&] {
                std::set<std::string> seen;
                const LeftOutEntries left_out =
                    scantree(dir, [&](const fs::path& e) { seen.insert(get_local_path(e, dir)); });
                std::vector<fs::path> unreadable = left_out.unreadable_folders;
                std::sort(unreadable.begin(), unreadable.end());
                bool top_refused = false;
                try {
                  scantree(dir / "locked", [](const fs::path&) {});
                } catch (const fs::filesystem_error&) {
                  top_refused = true;
                }
                return seen == std::set<std::string>{"a.txt", "open/z"} &&
                       unreadable == std::vector<fs::path>{dir / "locked", dir / "unsearchable"} &&
                       top_refused;
              }),
              ::testing::ExitedWithCode(0), "");
  ::chmod((dir_ / "locked").c_str(), 0755);
  ::chmod((dir_ / "unsearchable").c_str(), 0755);
#endif
}

TEST(LeftOutLines, NameEachKindAndAtMostTenFolders) {
  LeftOutEntries many;
  for (int i = 0; i < 12; ++i) many.unreadable_folders.push_back("/a/f" + std::to_string(i));
  EXPECT_THAT(many.lines(), ElementsAre("Leaving out 12 unreadable folders: /a/f0, /a/f1, /a/f2, "
                                        "/a/f3, /a/f4, /a/f5, /a/f6, /a/f7, /a/f8, /a/f9 and 2 "
                                        "more"));
  LeftOutEntries one;
  one.unreadable_folders = {"/a/locked"};
  one.links = 1;
  one.others = 3;
  EXPECT_THAT(one.lines(), ElementsAre("Leaving out 1 symbolic link that does not lead to a file",
                                       "Leaving out 3 entries of another kind",
                                       "Leaving out 1 unreadable folder: /a/locked"));
}

TEST_F(FileScan, WalkAndChecksumAskTheStopCheck) {
  for (int i = 0; i < 2 * static_cast<int>(kWalkEntriesPerStopCheck); ++i) {
    write("many/f" + std::to_string(i), "");
  }
  int calls = 0;
  const utils::StopCheck second_call_stops = [&] { return ++calls > 1; };
  EXPECT_THROW(scantree(
                   dir_, [](const fs::path&) {}, second_call_stops),
               utils::StoppedError);
  EXPECT_EQ(calls, 2);

  const fs::path big = write("big", std::string(3 * kChecksumBytesPerStopCheck, 'x'));
  calls = 0;
  EXPECT_THROW(calculate_checksum(big, second_call_stops), utils::StoppedError);
  calls = 0;
  const utils::StopCheck never = [&] { return ++calls < 0; };
  EXPECT_EQ(calculate_checksum(big, never), calculate_checksum(big));
  EXPECT_GE(calls, 3);  // once per MiB at least
}

// A FIFO is refused at once, never opened: opening one without a writer waits for ever.
TEST_F(FileScan, ChecksumRefusesFifosWithoutWaiting) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFOs in Windows' file systems";
#else
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "pipe", dir_ / "to_pipe");
  const fs::path dir = dir_;
  EXPECT_EXIT(
      {
        ::alarm(10);  // a wait ends the child with SIGALRM instead of holding the test
        int refused = 0;
        for (const char* name : {"pipe", "to_pipe"}) {
          try {
            calculate_checksum(dir / name);
          } catch (const fs::filesystem_error&) {
            ++refused;
          }
        }
        ::_exit(refused == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

// A folder mounted inside itself leads back onto the way down without any link: the walk does not
// enter it (without the guard it would go on until the path is too long). The mount lives in a
// mount namespace of a child process of its own, so nothing of it outlives the child or is seen by
// anyone else.
TEST_F(FileScan, WalkEndsOnAFolderMountedInsideItself) {
#ifdef _WIN32
  GTEST_SKIP() << "bind mounts in a mount namespace of a child process are Linux's";
#else
  write("f.txt", "1");
  fs::create_directories(dir_ / "again");
  // A walk that throws (a path grown too long) fails the check too.
  const int result = test_support::in_bind_mount(dir_.string(), (dir_ / "again").string(), [&] {
    std::vector<std::string> seen;
    scantree(dir_, [&](const fs::path& entry) { seen.push_back(get_local_path(entry, dir_)); });
    std::sort(seen.begin(), seen.end());
    return seen == std::vector<std::string>{"f.txt"};
  });
  if (result == test_support::kMountRefused) GTEST_SKIP() << "mounting is not permitted";
  EXPECT_EQ(result, 0);
#endif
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
