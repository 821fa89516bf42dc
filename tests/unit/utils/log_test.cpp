#include "utils/log.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

TEST(Log, NamedLoggersAreSharedAndFollowInstalledLevel) {
  auto a = get("vlf");
  EXPECT_EQ(a, get("vlf"));
  install_outputs({}, spdlog::level::debug);
  EXPECT_EQ(a->level(), spdlog::level::debug);
  EXPECT_EQ(get("later")->level(), spdlog::level::debug);
}

}  // namespace
}  // namespace utils::log
