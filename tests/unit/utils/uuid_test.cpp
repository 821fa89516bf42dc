#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace utils {
namespace {

TEST(Uuid, Version4FormAndFreshness) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace utils
