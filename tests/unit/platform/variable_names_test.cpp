#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.h"

namespace platform {
namespace {

// Windows compares variable names without case, so every lookup there does; POSIX names are
// exact. An entry of the exact name wins over one of another case.
TEST(VariableNames, LookupsCompareNamesAsTheSystemDoes) {
#if defined(_WIN32)
  constexpr bool kIgnoresCase = true;
#else
  constexpr bool kIgnoresCase = false;
#endif
  const Environment env = {{"Https_Proxy", "mixed"}, {"SSL_CERT_FILE", "upper"}};
  struct Case {
    std::string name;
    std::optional<std::string> posix;
    std::optional<std::string> windows;
  };
  const Case cases[] = {
      {"Https_Proxy", "mixed", "mixed"},
      {"HTTPS_PROXY", std::nullopt, "mixed"},
      {"https_proxy", std::nullopt, "mixed"},
      {"SSL_CERT_FILE", "upper", "upper"},
      {"ssl_cert_file", std::nullopt, "upper"},
      {"SSL_CERT_FIL", std::nullopt, std::nullopt},
      {"SSL_CERT_FILE_", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_value(env, c.name), kIgnoresCase ? c.windows : c.posix) << c.name;
  }
  const Environment both = {{"HTTP_PROXY", "upper"}, {"http_proxy", "lower"}};
  EXPECT_EQ(env_value(both, "http_proxy"), "lower");
  EXPECT_EQ(env_value(both, "HTTP_PROXY"), "upper");
  EXPECT_EQ(same_variable_name("Path", "PATH"), kIgnoresCase);
  EXPECT_FALSE(same_variable_name("PATH", "PATHS"));
  // Only ASCII letters fold: a byte of a UTF-8 name is compared as it is.
  EXPECT_FALSE(same_variable_name("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace platform
