#include "utils/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace utils::log {
namespace {

class SampleFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(Log, ErrorDetailsNameKindsAndNestedCauses) {
  try {
    try {
      throw SampleFailure("inner text");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer text"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_details(e), "runtime_error: outer text\nCaused by SampleFailure: inner text");
  }
}

TEST(Log, CutKeepsTheStartAtACharacterBoundaryAndCountsTheRest) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short", 5, "short"},
      {"", 0, ""},
      {"abcdef", 4, "abcd... (2 more bytes not shown)"},
      {"ab\u00e9z", 3, "ab... (3 more bytes not shown)"},    // é is two bytes
      {"a\U0001F600z", 4, "a... (5 more bytes not shown)"},  // 4-byte character
      {"a\U0001F600z", 5, "a\U0001F600... (1 more bytes not shown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.limit), c.expected) << c.text;
  const std::string huge(10 * kMaxLoggedBytes, 'x');
  EXPECT_EQ(cut(huge), huge.substr(0, kMaxLoggedBytes) + "... (" +
                           std::to_string(9 * kMaxLoggedBytes) + " more bytes not shown)");
}

TEST(Log, ErrorDetailsCutEveryMessage) {
  const std::string inner(3 * kMaxLoggedBytes, 'i');
  try {
    try {
      throw SampleFailure(inner);
    } catch (...) {
      std::throw_with_nested(std::runtime_error(std::string(2 * kMaxLoggedBytes, 'o')));
    }
  } catch (const std::exception& e) {
    const std::string details = error_details(e);
    EXPECT_LT(details.size(), 2 * kMaxLoggedBytes + 200);
    EXPECT_NE(details.find("Caused by SampleFailure: " + inner.substr(0, kMaxLoggedBytes) +
                           "... (" + std::to_string(2 * kMaxLoggedBytes) + " more bytes"),
              std::string::npos);
  }
}

TEST(Log, NamedLoggersAreSharedAndFollowInstalledLevel) {
  auto a = get("vlf");
  EXPECT_EQ(a, get("vlf"));
  install_outputs({}, spdlog::level::debug);
  EXPECT_EQ(a->level(), spdlog::level::debug);
  EXPECT_EQ(get("later")->level(), spdlog::level::debug);
}

}  // namespace
}  // namespace utils::log
