#include "agent/settings/option_parser.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace agent
