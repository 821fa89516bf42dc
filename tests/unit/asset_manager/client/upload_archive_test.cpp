#include "asset_manager/client/upload_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "asset_manager/client/exceptions.h"
#include "os_faults.h"
#include "platform/text_locale.h"
#include "temp_folder.h"
#include "utils/path_text.h"

namespace asset_manager {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One member as read back from the archive.
struct Member {
  std::string name;
  unsigned type = 0;
  std::string content;
  std::string link_target;
  unsigned permissions = 0;
  long long mtime = 0;
  long long size = 0;
};

std::vector<Member> read_back(const fs::path& path) {
  const platform::UseUtf8Characters utf8;  // the names are UTF-8, whatever the test's locale
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
#ifdef _WIN32
  EXPECT_EQ(archive_read_open_filename_w(reader, path.c_str(), 10240), ARCHIVE_OK);
#else
  EXPECT_EQ(archive_read_open_filename(reader, path.c_str(), 10240), ARCHIVE_OK);
#endif
  EXPECT_EQ(archive_filter_code(reader, 0), ARCHIVE_FILTER_GZIP);
  std::vector<Member> members;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    Member m{.name = archive_entry_pathname_utf8(entry),
             .type = archive_entry_filetype(entry),
             .content = {},
             .link_target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "",
             .permissions = archive_entry_perm(entry),
             .mtime = archive_entry_mtime(entry),
             .size = archive_entry_size(entry)};
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
      m.content.append(buffer, static_cast<std::size_t>(n));
    }
    members.push_back(std::move(m));
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
  archive_read_free(reader);
  return members;
}

class UploadArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(asset_ / ".vam");
    write("Scripts/Login.script", "login");
    write("empty.txt", "");
    write("Data Files/\xc3\xa9t\xc3\xa9.csv", "a,b\r\n");
    fs::permissions(asset_ / "Scripts/Login.script", fs::perms(0750));
    ASSERT_TRUE(test_support::set_modification_time(asset_ / "empty.txt", kOldTime, 0));
    if (test_support::kCanMakeSymlinks) {
      fs::create_symlink("/etc/hostname", asset_ / "outside");  // stored as a link, never followed
      fs::create_symlink("Scripts/Login.script", asset_ / "inside");
    }
  }
  // More than a year back (2020-09-13), in whole seconds as a tar header keeps it.
  static constexpr std::int64_t kOldTime = 1'600'000'000;
#ifdef _WIN32
  // Windows keeps no permission bits, only a read-only flag: what the archive stores for a
  // writable file whatever was asked.
  static constexpr unsigned kScriptPermissions = 0666;
#else
  static constexpr unsigned kScriptPermissions = 0750;
#endif
  platform::SafeFolder vam() const {
    return platform::SafeFolder::open_root(asset_ / ".vam", false);
  }
  // `rel` is UTF-8, as member names are.
  void write(const std::string& rel, const std::string& bytes) {
    const fs::path file = asset_ / utils::path_text::to_path(rel);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

  test_support::TempFolder folder_;
  fs::path asset_ = folder_.path() / "Suite";
  fs::path archive_path_ = upload_archive_path(asset_);
};

TEST_F(UploadArchiveTest, MembersAreNamedByLocalPathInOrderWithTheirMetadataAndLinksStayLinks) {
  EXPECT_EQ(archive_path_, asset_ / ".vam" / "Suite.tar.gz");
  const std::string csv = "Data Files/\xc3\xa9t\xc3\xa9.csv";
  std::vector<std::string> names = {"Scripts/Login.script", "outside", csv, "empty.txt", "inside"};
  if (!test_support::kCanMakeSymlinks) names = {"Scripts/Login.script", csv, "empty.txt"};
  std::vector<Member> members;
  {
    const UploadArchive archive(vam(), asset_, names);
    members = read_back(archive.path());
  }
  EXPECT_FALSE(fs::exists(archive_path_)) << "the archive outlived its use";
  ASSERT_EQ(members.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(members[i].name, names[i]) << i;
  const auto member = [&](const std::string& name) -> const Member& {
    return *std::find_if(members.begin(), members.end(),
                         [&](const Member& m) { return m.name == name; });
  };
  EXPECT_EQ(member("Scripts/Login.script").type, static_cast<unsigned>(AE_IFREG));
  EXPECT_EQ(member("Scripts/Login.script").content, "login");
  EXPECT_EQ(member("Scripts/Login.script").permissions, kScriptPermissions);
  EXPECT_EQ(member(csv).content, "a,b\r\n");
  EXPECT_EQ(member("empty.txt").size, 0);
  EXPECT_EQ(member("empty.txt").mtime, kOldTime);
  if (test_support::kCanMakeSymlinks) {
    EXPECT_EQ(member("outside").type, static_cast<unsigned>(AE_IFLNK));
    EXPECT_EQ(member("outside").link_target, "/etc/hostname");
    EXPECT_EQ(member("outside").content, "");
    EXPECT_EQ(member("inside").link_target, "Scripts/Login.script");
  }
}

TEST_F(UploadArchiveTest, AMemberThatCannotBeStoredFailsAndLeavesNoArchive) {
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((asset_ / "pipe").c_str(), 0600), 0);
#endif
  const struct {
    std::string member;
    std::string message;
  } cases[] = {
      {"gone.txt", "cannot read gone.txt"},
      {"../Suite/empty.txt", "../Suite/empty.txt is not a path inside"},
#ifndef _WIN32  // no FIFOs in Windows' file systems
      {"pipe", "pipe is neither a file nor a symbolic link"},
#endif
      {"Scripts", "Scripts is neither a file nor a symbolic link"},
  };
  for (const auto& c : cases) {
    try {
      UploadArchive archive(vam(), asset_, {"empty.txt", c.member});
      ADD_FAILURE() << c.member << " was archived";
    } catch (const AssetManagerException& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
      EXPECT_THAT(error.what(), HasSubstr("Cannot build the upload archive"));
    }
    EXPECT_FALSE(fs::exists(archive_path_)) << c.member;
  }
}

TEST_F(UploadArchiveTest, AnArchiveThatCannotBeWrittenFails) {
  const platform::SafeFolder vam = this->vam();
  fs::remove_all(asset_ / ".vam");
  EXPECT_THROW(UploadArchive(vam, asset_, {"empty.txt"}), AssetManagerException);
  EXPECT_FALSE(fs::exists(archive_path_));
}

TEST_F(UploadArchiveTest, ALinkUnderTheArchiveNameIsReplacedNotWrittenThrough) {
  NUV_SKIP_UNLESS_SYMLINKS();
  write("../outside.bin", "keep");
  fs::create_symlink(folder_.path() / "outside.bin", archive_path_);
  {
    const UploadArchive archive(vam(), asset_, {"empty.txt"});
    EXPECT_FALSE(fs::is_symlink(archive_path_));
    EXPECT_EQ(read_back(archive.path()).size(), 1u);
  }
  std::ifstream in(folder_.path() / "outside.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive_path_)));
  for (const auto& entry : fs::directory_iterator(asset_ / ".vam")) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace asset_manager
