#include "cli/argument_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace cli {
namespace {

using Strings = std::vector<std::string>;

// Two short flags and a short whole-number option: the shapes in which short options join.
ArgumentParser joined_options_parser() {
  return ArgumentParser({.prog = "prog",
                         .options = {{.names = {"-a", "--alpha"},
                                      .dest = "alpha",
                                      .kind = OptionKind::kStoreTrue,
                                      .default_value = false},
                                     {.names = {"-b"},
                                      .dest = "beta",
                                      .kind = OptionKind::kStoreTrue,
                                      .default_value = false},
                                     {.names = {"-v"},
                                      .dest = "value",
                                      .kind = OptionKind::kInt,
                                      .default_value = std::string("1")}}});
}

TEST(ArgumentParser, JoinedShortFlagsChainIntoTheNextOption) {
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
  const ArgumentParser parser = joined_options_parser();
  for (const auto& c : cases) {
    const ParsedOptions parsed = parser.parse_known_args(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.values.at("alpha"), OptionValue(c.alpha)) << label;
    EXPECT_EQ(parsed.values.at("beta"), OptionValue(c.beta)) << label;
    EXPECT_EQ(parsed.values.at("value"), OptionValue(c.value)) << label;
    EXPECT_EQ(parsed.unrecognized, c.unrecognized) << label;
  }
}

TEST(ArgumentParser, JoinedTextThatNamesNoOptionIsRefused) {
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
  const ArgumentParser parser = joined_options_parser();
  for (const auto& c : cases) {
    try {
      parser.parse_known_args(c.args);
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(c.args);
    } catch (const ArgumentParserExit& exit) {
      EXPECT_EQ(exit.status(), 2) << c.error;
      EXPECT_EQ(exit.output(), std::string("usage: prog [-h] [-a] [-b] [-v VALUE]\nprog: error: ") +
                                   c.error + "\n");
    }
  }
}

// A whole number is kept only when it fits the `long` the settings hold it in (64 bits on Linux,
// 32 on Windows): a wider one is refused like a malformed value, never cut short.
TEST(ArgumentParser, WholeNumbersAreKeptOnlyWhenTheyFitALong) {
  constexpr long kMax = std::numeric_limits<long>::max();
  constexpr long kMin = std::numeric_limits<long>::min();
  const auto magnitude = [](unsigned long long n) { return std::to_string(n); };
  const std::string above = magnitude(static_cast<unsigned long long>(kMax) + 1);
  const std::string below = "-" + magnitude(static_cast<unsigned long long>(kMax) + 2);
  const ArgumentParser parser = joined_options_parser();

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
                "usage: prog [-h] [-a] [-b] [-v VALUE]\nprog: error: argument -v: invalid "
                "int value: '" +
                    text + "'\n");
    }
  }
}

// A program with options of its own and three sub-commands: one with a required and an optional
// positional, one with options only (a choice list, two options sharing a prefix), one with an
// epilog.
ArgumentParser tool_parser() {
  using K = OptionKind;
  return ArgumentParser(
      {.prog = "tool",
       .description = "Does things to items.",
       .options = {{.names = {"-s", "--server"},
                    .dest = "server",
                    .kind = K::kText,
                    .help = "the server",
                    .default_value = std::monostate{}},
                   {.names = {"--token"},
                    .dest = "token",
                    .kind = K::kText,
                    .help = "a secret",
                    .default_value = std::monostate{}},
                   {.names = {"--retries"},
                    .dest = "retries",
                    .kind = K::kInt,
                    .help = "how often to try again",
                    .default_value = std::int64_t{1},
                    .range = IntRange{.min = 0, .max = 5}}},
       .subcommands = {{.name = "show",
                        .help = "show an item",
                        .positionals = {{.name = "NAME", .help = "the item"},
                                        {.name = "VERSION",
                                         .help = "its version; the latest when left out",
                                         .optional = true}}},
                       {.name = "list",
                        .help = "list items",
                        .options = {{.names = {"--kind"},
                                     .dest = "kind",
                                     .kind = K::kText,
                                     .help = "only items of this kind",
                                     .default_value = std::string("all"),
                                     .choices = {"all", "big"}},
                                    {.names = {"--sort"},
                                     .dest = "sort",
                                     .kind = K::kStoreTrue,
                                     .help = "sorted by name",
                                     .default_value = false},
                                    {.names = {"--size"},
                                     .dest = "size",
                                     .kind = K::kInt,
                                     .help = "at most this many",
                                     .default_value = std::string("3")}}},
                       {.name = "copy",
                        .help = "copy an item",
                        .positionals = {{.name = "FROM", .help = "the source"},
                                        {.name = "TO", .help = "the target"}},
                        .epilog = "exit status:\n  0    copied\n"}},
       .epilog = "Run \"tool COMMAND --help\" for the options of a command.\n"});
}

constexpr const char* kToolUsage =
    "usage: tool [-h] [-s SERVER] [--token TOKEN] [--retries RETRIES] COMMAND ...\n";

std::string exit_output(const std::function<void()>& run) {
  try {
    run();
  } catch (const ArgumentParserExit& exit) {
    return std::to_string(exit.status()) + ":" + exit.output();
  }
  return "accepted";
}

TEST(ArgumentParser, SubcommandGetsItsOptionsAndPositionalsAfterTheProgramOptions) {
  using Values = std::map<std::string, OptionValue>;
  using Positionals = std::map<std::string, std::string>;
  const Values list_defaults = {
      {"kind", std::string("all")}, {"sort", false}, {"size", std::int64_t{3}}};
  const struct {
    Strings args;
    Values program;  // the ones that differ from the defaults
    std::size_t subcommand;
    Values command;
    Positionals positionals;
  } cases[] = {
      {{"show", "a"}, {}, 0, {}, {{"NAME", "a"}}},
      {{"show", "a", "2"}, {}, 0, {}, {{"NAME", "a"}, {"VERSION", "2"}}},
      // A program option's value is not taken for the sub-command, even when it names one, and a
      // unique prefix of a program option takes its value too.
      {{"--server", "list", "show", "a"},
       {{"server", std::string("list")}},
       0,
       {},
       {{"NAME", "a"}}},
      {{"--ser", "list", "--retries=5", "show", "a"},
       {{"server", std::string("list")}, {"retries", std::int64_t{5}}},
       0,
       {},
       {{"NAME", "a"}}},
      // "--" ends the program options: the word after it is the sub-command.
      {{"--", "show", "a"}, {}, 0, {}, {{"NAME", "a"}}},
      // After the sub-command's own "--" a text that begins with "-" is a positional.
      {{"copy", "--", "-x", "--token"}, {}, 2, {}, {{"FROM", "-x"}, {"TO", "--token"}}},
      // The sub-command's options, abbreviated to a unique prefix, among its positionals.
      {{"list", "--so", "--kind=big", "--si", "7"},
       {},
       1,
       {{"kind", std::string("big")}, {"sort", true}, {"size", std::int64_t{7}}},
       {}},
  };
  const ArgumentParser parser = tool_parser();
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const ParsedCommandLine parsed = parser.parse_args(c.args);
    Values program = {
        {"server", std::monostate{}}, {"token", std::monostate{}}, {"retries", std::int64_t{1}}};
    for (const auto& [dest, value] : c.program) program[dest] = value;
    EXPECT_EQ(parsed.program.values, program) << label;
    EXPECT_TRUE(parsed.program.positionals.empty()) << label;
    EXPECT_EQ(parsed.subcommand, c.subcommand) << label;
    Values command = c.subcommand == 1 ? list_defaults : Values{};
    for (const auto& [dest, value] : c.command) command[dest] = value;
    EXPECT_EQ(parsed.command.values, command) << label;
    EXPECT_EQ(parsed.command.positionals, c.positionals) << label;
  }
}

TEST(ArgumentParser, MalformedSubcommandLinesShowTheUsageOfTheirLevel) {
  const std::string show_usage = "usage: tool show [-h] NAME [VERSION]\n";
  const std::string list_usage = "usage: tool list [-h] [--kind KIND] [--sort] [--size SIZE]\n";
  const struct {
    Strings args;
    std::string usage;
    std::string error;
  } cases[] = {
      {{}, kToolUsage, "tool: error: the following arguments are required: COMMAND"},
      {{"--token", "t"}, kToolUsage, "tool: error: the following arguments are required: COMMAND"},
      // Sub-command words are never abbreviated.
      {{"sh", "a"},
       kToolUsage,
       "tool: error: argument COMMAND: invalid choice: 'sh' (choose from 'show', 'list', 'copy')"},
      {{"--bogus", "show", "a"}, kToolUsage, "tool: error: unrecognized arguments: --bogus"},
      // The program's values are checked before the sub-command is looked at.
      {{"--retries", "6", "nothing"},
       kToolUsage,
       "tool: error: argument --retries: must be from 0 to 5"},
      {{"show"}, show_usage, "tool show: error: the following arguments are required: NAME"},
      {{"show", "a", "2", "3", "-x"}, show_usage, "tool show: error: unrecognized arguments: -x 3"},
      // A program option after the sub-command: named, its value not echoed, also abbreviated.
      {{"show", "--token", "s3cret", "a"},
       show_usage,
       "tool show: error: argument --token: a global option; give it before the command"},
      {{"show", "a", "--tok=s3cret"},
       show_usage,
       "tool show: error: argument --tok: a global option; give it before the command"},
      {{"show", "-s", "host", "a"},
       show_usage,
       "tool show: error: argument -s: a global option; give it before the command"},
      {{"list", "--s"},
       list_usage,
       "tool list: error: ambiguous option: --s could match --sort, --size"},
      {{"list", "--kind", "small"},
       list_usage,
       "tool list: error: argument --kind: invalid choice: 'small' (choose from 'all', 'big')"},
      {{"list", "--size", "many"},
       list_usage,
       "tool list: error: argument --size: invalid int value: 'many'"},
  };
  const ArgumentParser parser = tool_parser();
  for (const auto& c : cases) {
    EXPECT_EQ(exit_output([&] { parser.parse_args(c.args); }), "2:" + c.usage + c.error + "\n")
        << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(exit_output([&] { parser.subcommand_error(2, "not both"); }),
            "2:usage: tool copy [-h] FROM TO\ntool copy: error: not both\n");
  EXPECT_EQ(exit_output([&] { parser.error("no"); }),
            std::string("2:") + kToolUsage + "tool: error: no\n");
}

TEST(ArgumentParser, HelpListsPositionalsSubcommandsAndEpilogs) {
  const ArgumentParser parser = tool_parser();
  EXPECT_EQ(exit_output([&] {
              parser.parse_args({"--token", "t", "--help", "bogus"});
            }),
            std::string("0:") + kToolUsage +
                "\n"
                "Does things to items.\n"
                "\n"
                "options:\n"
                "  -h, --help            show this help message and exit\n"
                "  -s SERVER, --server SERVER\n"
                "                        the server\n"
                "  --token TOKEN         a secret\n"
                "  --retries RETRIES     how often to try again\n"
                "\n"
                "commands:\n"
                "  show NAME [VERSION]   show an item\n"
                "  list                  list items\n"
                "  copy FROM TO          copy an item\n"
                "\n"
                "Run \"tool COMMAND --help\" for the options of a command.\n");
  // The positionals line up with the options' help; the epilog comes last.
  EXPECT_EQ(exit_output([&] {
              parser.parse_args({"copy", "a", "-h"});
            }),
            "0:usage: tool copy [-h] FROM TO\n"
            "\n"
            "copy an item\n"
            "\n"
            "positional arguments:\n"
            "  FROM        the source\n"
            "  TO          the target\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "\n"
            "exit status:\n"
            "  0    copied\n");
}

TEST(ArgumentParser, ProgramWithoutSubcommandsTakesItsOwnPositionals) {
  const ArgumentParser parser(
      {.prog = "cp",
       .options = {{.names = {"-f"},
                    .dest = "force",
                    .kind = OptionKind::kStoreTrue,
                    .default_value = false}},
       .positionals = {{.name = "FROM"}, {.name = "TO", .optional = true}}});
  const ParsedCommandLine parsed = parser.parse_args({"a", "-f"});
  EXPECT_EQ(parsed.program.values.at("force"), OptionValue(true));
  EXPECT_EQ(parsed.program.positionals, (std::map<std::string, std::string>{{"FROM", "a"}}));
  EXPECT_EQ(exit_output([&] {
              parser.parse_args({"a", "b", "c"});
            }),
            "2:usage: cp [-h] [-f] FROM [TO]\ncp: error: unrecognized arguments: c\n");
  EXPECT_THROW(
      ArgumentParser(
          {.prog = "both", .positionals = {{.name = "X"}}, .subcommands = {{.name = "y"}}}),
      std::invalid_argument);
}

}  // namespace
}  // namespace cli
