#include "agent/settings/option_parser.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace agent {
namespace {

using Strings = std::vector<std::string>;

// Two short flags and a short whole-number option: the shapes in which short options join.
OptionParser joined_options_parser() {
  return OptionParser("prog", "",
                      {{.names = {"-a", "--alpha"},
                        .dest = "alpha",
                        .kind = OptionKind::kStoreTrue,
                        .help = "",
                        .default_value = false},
                       {.names = {"-b"},
                        .dest = "beta",
                        .kind = OptionKind::kStoreTrue,
                        .help = "",
                        .default_value = false},
                       {.names = {"-v"},
                        .dest = "value",
                        .kind = OptionKind::kInt,
                        .help = "",
                        .default_value = std::string("1")}});
}

TEST(OptionParser, JoinedShortFlagsChainIntoTheNextOption) {
  const struct {
    Strings args;
    bool alpha;
    bool beta;
    long value;
    Strings unrecognized;
  } cases[] = {
      {{"-ab"}, true, true, 1, {}},
      {{"-bv5"}, false, true, 5, {}},
      {{"-abv", "7", "x"}, true, true, 7, {"x"}},
      {{"-ba", "--", "-v"}, true, true, 1, {"--", "-v"}},
  };
  const OptionParser parser = joined_options_parser();
  for (const auto& c : cases) {
    const ParsedOptions parsed = parser.parse_known_args(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.values.at("alpha"), OptionValue(c.alpha)) << label;
    EXPECT_EQ(parsed.values.at("beta"), OptionValue(c.beta)) << label;
    EXPECT_EQ(parsed.values.at("value"), OptionValue(c.value)) << label;
    EXPECT_EQ(parsed.unrecognized, c.unrecognized) << label;
  }
}

TEST(OptionParser, JoinedTextThatNamesNoOptionIsRefused) {
  const struct {
    Strings args;
    const char* error;
  } cases[] = {
      {{"-az"}, "argument -a/--alpha: ignored explicit argument 'z'"},
      {{"-abz"}, "argument -b: ignored explicit argument 'z'"},
      {{"-a="}, "argument -a/--alpha: ignored explicit argument ''"},
      {{"--alpha=1"}, "argument -a/--alpha: ignored explicit argument '1'"},
      {{"-av"}, "argument -v: expected one argument"},
      {{"-av", "--", "1"}, "argument -v: expected one argument"},
  };
  const OptionParser parser = joined_options_parser();
  for (const auto& c : cases) {
    try {
      parser.parse_known_args(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const ArgumentParserExit& exit) {
      EXPECT_EQ(exit.status(), 2) << c.error;
      EXPECT_EQ(exit.output(),
                std::string("usage: prog [-a] [-b] [-v VALUE]\nprog: error: ") + c.error + "\n");
    }
  }
}

// A whole number is kept only when it fits the `long` the settings hold it in (64 bits on Linux,
// 32 on Windows): a wider one is refused like a malformed value, never cut short.
TEST(OptionParser, WholeNumbersAreKeptOnlyWhenTheyFitALong) {
  constexpr long kMax = std::numeric_limits<long>::max();
  constexpr long kMin = std::numeric_limits<long>::min();
  const auto magnitude = [](unsigned long long n) { return std::to_string(n); };
  const std::string above = magnitude(static_cast<unsigned long long>(kMax) + 1);
  const std::string below = "-" + magnitude(static_cast<unsigned long long>(kMax) + 2);
  const OptionParser parser = joined_options_parser();

  const struct {
    std::string text;
    long value;
  } kept[] = {{std::to_string(kMax), kMax}, {std::to_string(kMin), kMin}, {"-1", -1}};
  for (const auto& c : kept) {
    const ParsedOptions parsed = parser.parse_known_args({"-v", c.text});
    EXPECT_EQ(option_long(parsed.values.at("value")), c.value) << c.text;
  }
  for (const std::string& text : {above, below}) {
    try {
      parser.parse_known_args({"-v", text});
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ArgumentParserExit& exit) {
      EXPECT_EQ(exit.status(), 2) << text;
      EXPECT_EQ(exit.output(),
                "usage: prog [-a] [-b] [-v VALUE]\nprog: error: argument -v: invalid "
                "int value: '" +
                    text + "'\n");
    }
  }
}

}  // namespace
}  // namespace agent
