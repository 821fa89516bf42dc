#include "utils/uuid.h"

#include <gtest/gtest.h>

#include <optional>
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

TEST(Uuid, CanonicalText) {
  const std::string canonical = "1b4e28ba-2fa1-4d3b-883f-0016d3cca427";
  const struct {
    const char* input;
    bool valid;
  } cases[] = {
      {"1b4e28ba-2fa1-4d3b-883f-0016d3cca427", true},
      {"1B4E28BA2FA14D3B883F0016D3CCA427", true},
      {"{1b4e28ba-2fa1-4d3b-883f-0016d3cca427}", true},
      {"urn:uuid:1b4e28ba-2fa1-4d3b-883f-0016d3cca427", true},
      {"1b4e28ba-2fa1-4d3b-883f-0016d3cca42", false},    // 31 digits
      {"1b4e28ba-2fa1-4d3b-883f-0016d3cca4270", false},  // 33 digits
      {"1b4e28ba-2fa1-4d3b-883f-0016d3cca42g", false},
      {"../1b4e28ba-2fa1-4d3b-883f-0016d3cca4", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto result = canonical_uuid(c.input);
    EXPECT_EQ(result.has_value(), c.valid) << c.input;
    if (c.valid && result) {
      EXPECT_EQ(*result, canonical) << c.input;
    }
  }
}

}  // namespace
}  // namespace utils
