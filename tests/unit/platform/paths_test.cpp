#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

#ifdef _WIN32

TEST(Paths, HomeAndTildeExpansion) {
  const Environment env = {{"USERPROFILE", "C:\\Users\\me\\"}};
  EXPECT_EQ(home_directory(env), "C:\\Users\\me");
  EXPECT_EQ(home_directory({{"USERPROFILE", "C:\\"}}), "C:\\");  // a root keeps its separator
  EXPECT_EQ(home_directory({{"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\home\\me"}}), "D:\\home\\me");
  const struct {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"~", "C:\\Users\\me"},
      {"~/a/b.ini", "C:\\Users\\me/a/b.ini"},
      {"~\\a\\b.ini", "C:\\Users\\me\\a\\b.ini"},
      {"C:\\abs\\~\\x", "C:\\abs\\~\\x"},
      {"rel/x", "rel/x"},
      // Another user's profile is taken to sit beside ours, as Windows lays profiles out.
      {"~other\\x", "C:\\Users\\other\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.path, env), c.expanded) << c.path;
  // Without the variables the profile folder of the user database (the shell's known folder).
  const std::string profile = home_directory({});
  EXPECT_TRUE(std::filesystem::path(profile).is_absolute()) << profile;
}

TEST(Paths, PerUserLogDirectoryIsUnderLocalAppData) {
  EXPECT_EQ(user_log_dir("agent", "vorlan", {{"LOCALAPPDATA", "C:\\L"}}),
            "C:\\L\\vorlan\\agent\\Logs");
  const std::string known = user_log_dir("agent", "vorlan", {{"LOCALAPPDATA", ""}});
  EXPECT_TRUE(std::filesystem::path(known).is_absolute()) << known;
  EXPECT_TRUE(known.ends_with("\\vorlan\\agent\\Logs")) << known;
}

#else

TEST(Paths, HomeAndTildeExpansion) {
  const Environment env = {{"HOME", "/home/me/"}};
  EXPECT_EQ(home_directory(env), "/home/me");
  const struct {
    const char* path;
    const char* expanded;
  } cases[] = {
      {"~", "/home/me"},
      {"~/a/b.ini", "/home/me/a/b.ini"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/x", "rel/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user(c.path, env), c.expanded) << c.path;
  EXPECT_EQ(expand_user("~/x", {{"HOME", "/"}}), "/x");

  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(expand_user(std::string("~") + me->pw_name + "/x", env),
            std::string(me->pw_dir) + "/x");
  EXPECT_EQ(home_directory({}), me->pw_dir);
}

TEST(Paths, PerUserLogDirectoryFollowsXdgCacheHome) {
  EXPECT_EQ(user_log_dir("agent", "vorlan", {{"HOME", "/h"}}), "/h/.cache/agent/log");
  EXPECT_EQ(user_log_dir("agent", "vorlan", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x/"}}),
            "/x/agent/log");
  EXPECT_EQ(user_log_dir("agent", "vorlan", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "  "}}),
            "/h/.cache/agent/log");
}

#endif

}  // namespace
}  // namespace platform
