#include "platform/hidden_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "temp_folder.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(path.c_str()); }
#endif

TEST(HiddenFile, FilesAndFoldersGainTheAttributeAndKeepTheirOthers) {
  test_support::TempFolder temp;
  const fs::path file = temp.write(".vamignore", "*.log\n");
  const fs::path folder = temp.path() / ".vam";
  fs::create_directory(folder);
#ifdef _WIN32
  // A read-only file stays read-only: the attribute is added, not set alone.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
#endif
  platform::set_hidden_attribute(file);
  platform::set_hidden_attribute(folder);
  platform::set_hidden_attribute(folder);  // again: nothing changes
#ifdef _WIN32
  EXPECT_EQ(attributes_of(file) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(attributes_of(folder) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY});
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);  // so that the folder can be removed
  // A missing path is an error there, with the system's code.
  try {
    platform::set_hidden_attribute(temp.path() / "missing");
    ADD_FAILURE() << "no error for a missing path";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND) << e.what();
  }
#else
  // Elsewhere the leading "." hides the name; the call changes nothing, a missing path included.
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_NO_THROW(platform::set_hidden_attribute(temp.path() / "missing"));
#endif
}

}  // namespace
