#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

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

}  // namespace
}  // namespace platform
