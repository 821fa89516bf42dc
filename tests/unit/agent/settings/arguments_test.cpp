#include "agent/settings/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "temp_folder.h"
#include "utils/log.h"

namespace agent {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// The platform's answers: the drive program's default and a home folder in the platform's form.
#ifdef _WIN32
constexpr const char* kDefaultDriveExec = "C:/Program Files/vorLan/vorlan.bat";
constexpr const char* kHome = "C:\\Users\\u";
#else
constexpr const char* kDefaultDriveExec = "/usr/local/bin/runscript";
constexpr const char* kHome = "/home/u";
#endif

// An environment naming `home` as the user's home folder, through the variable each platform
// reads (USERPROFILE on Windows, HOME elsewhere).
platform::Environment home_at(const std::string& home) {
  return {{"HOME", home}, {"USERPROFILE", home}};
}

// `name` inside `home`, joined with the platform's separator.
std::string in_home(const std::string& home, const std::string& name) {
  return (std::filesystem::path(home) / name).string();
}

AgentSettings parse(const Strings& args, const platform::Environment& env = {}) {
  return Arguments(env).parse_args(args);
}

// The status and output of a command line that the parser itself refuses or answers.
cli::ArgumentParserExit parser_exit(const Strings& args, const platform::Environment& env = {}) {
  try {
    parse(args, env);
  } catch (const cli::ArgumentParserExit& exit) {
    return exit;
  }
  ADD_FAILURE() << "accepted: " << ::testing::PrintToString(args);
  return cli::ArgumentParserExit(-1, "");
}

TEST(Arguments, NoArgumentsGiveTheDefaults) {
  const AgentSettings s = parse({}, home_at(kHome));
  EXPECT_FALSE(s.server);
  EXPECT_EQ(s.port, 5400);
  EXPECT_EQ(s.driveExec, kDefaultDriveExec);
  EXPECT_EQ(s.env_name, "");
  EXPECT_TRUE(s.ssl && s.vlfgui && s.startvlf && s.keycloakEnabled);
  EXPECT_FALSE(s.debug || s.designMode || s.retryAuth);
  EXPECT_EQ(s.suiteRootFolder, "");
  EXPECT_FALSE(s.token || s.env_id || s.token_url);
  EXPECT_EQ(s.config_file, in_home(kHome, ".vorlanNUV.ini"));
  EXPECT_TRUE(s.extraVlfArgs.empty());
}

TEST(Arguments, OptionSyntaxRules) {
  const struct {
    Strings args;
    std::string server;
    long port;
    std::string name;
    bool ssl;
    bool vlfgui;
  } cases[] = {
      {{"--server", "h:1", "-p", "7"}, "h:1", 7, "", true, true},
      {{"--server=h", "--port=8"}, "h", 8, "", true, true},
      {{"-sh", "-p9", "-nbox"}, "h", 9, "box", true, true},
      {{"-s=h", "-n=box"}, "h", 5400, "box", true, true},
      {{"--serv", "h", "--po", "10", "--env_n", "x"}, "h", 10, "x", true, true},
      {{"--host-url", "h", "--na=y"}, "h", 5400, "y", true, true},
      {{"-s", "-5", "-p", "-5"}, "-5", -5, "", true, true},
      {{"-s", "has -x blank", "-p", " 1_000 "}, "has -x blank", 1000, "", true, true},
      {{"--no-ssl", "--ssl", "--vlfgui", "--no-vlfgui"}, "", 5400, "", true, false},
      {{"--ssl", "--no-ssl", "--no-vlfgui", "--vlfgui"}, "", 5400, "", false, true},
      {{"-s", "a", "-s", "b"}, "b", 5400, "", true, true},
  };
  for (const auto& c : cases) {
    const AgentSettings s = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.server.value_or(""), c.server) << label;
    EXPECT_EQ(s.port, c.port) << label;
    EXPECT_EQ(s.env_name, c.name) << label;
    EXPECT_EQ(s.ssl, c.ssl) << label;
    EXPECT_EQ(s.vlfgui, c.vlfgui) << label;
  }
}

TEST(Arguments, FlagsAndTextOptionsReachTheirFields) {
  const AgentSettings s =
      parse({"--debug", "--no-start-vlf", "--design-mode", "--retry-auth", "--compatibility-mode",
             "--suite-root-folder", "/s", "--token", "t", "-f", "/c.ini", "--env-id", "7",
             "--token-url", "u", "-e", "/bin/x"});
  EXPECT_TRUE(s.debug && s.designMode && s.retryAuth);
  EXPECT_FALSE(s.startvlf || s.keycloakEnabled);
  EXPECT_EQ(s.suiteRootFolder, "/s");
  EXPECT_EQ(s.token, "t");
  EXPECT_EQ(s.config_file, "/c.ini");
  EXPECT_EQ(s.env_id, "7");
  EXPECT_EQ(s.token_url, "u");
  EXPECT_EQ(s.driveExec, "/bin/x");
}

TEST(Arguments, EnvironmentSuppliesDefaults) {
  const platform::Environment env = {
      {"NUV_HOST_URL", "https://e"},    {"VORLANDRIVE_PORT", "6000"},
      {"VORLANDRIVE_EXEC", "/opt/run"}, {"NUV_EXEC_ENV_NAME", "n"},
      {"VORLANDRIVE_SUITE_ROOT", "/r"}, {"NUV_AGENT_CONFIG_FILE", "/c.ini"},
      {"NUV_EXEC_ENV_ID", "3"},         {"NUV_TOKEN_URL", "https://t"},
      {"NUV_COMPATIBILITY_MODE", "1"},
  };
  const AgentSettings s = parse({}, env);
  EXPECT_EQ(s.server, "https://e");
  EXPECT_EQ(s.port, 6000);
  EXPECT_EQ(s.driveExec, "/opt/run");
  EXPECT_EQ(s.env_name, "n");
  EXPECT_EQ(s.suiteRootFolder, "/r");
  EXPECT_EQ(s.config_file, "/c.ini");
  EXPECT_EQ(s.env_id, "3");
  EXPECT_EQ(s.token_url, "https://t");
  EXPECT_FALSE(s.keycloakEnabled);
  EXPECT_EQ(parse({"--port", "1"}, env).port, 1);
  // Only exactly "1" selects the compatibility mode.
  for (const char* value : {"true", "0", "", " 1"}) {
    EXPECT_TRUE(parse({}, {{"NUV_COMPATIBILITY_MODE", value}}).keycloakEnabled) << value;
  }
  // A bad environment port is ignored when the command line gives one.
  EXPECT_EQ(parse({"-p", "2"}, {{"VORLANDRIVE_PORT", "x"}}).port, 2);
}

TEST(Arguments, DoubleDashPassesTheRestToTheTestTool) {
  EXPECT_EQ(parse({"--server", "h", "--", "-x", "--port"}).extraVlfArgs, (Strings{"-x", "--port"}));
  EXPECT_EQ(parse({"--"}).extraVlfArgs, Strings{});
  EXPECT_EQ(parse({"--", "a", "--", "b"}).extraVlfArgs, (Strings{"a", "--", "b"}));
}

TEST(Arguments, UnrecognisedArgumentsAreListed) {
  const struct {
    Strings args;
    const char* message;
  } cases[] = {
      {{"--bogus", "-s", "h", "--", "--later"}, "Invalid argument(s): ['--bogus']"},
      {{"word", "--debug", "-x", "v"}, "Invalid argument(s): ['word', '-x', 'v']"},
      {{"--foo=bar", "it's", ""}, "Invalid argument(s): ['--foo=bar', \"it's\", '']"},
      {{"-"}, "Invalid argument(s): ['-']"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << c.message;
    } catch (const InvalidArgumentsException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Arguments, MalformedCommandLinesEndWithUsageAndStatus2) {
  const struct {
    Strings args;
    platform::Environment env;
    const char* error;
  } cases[] = {
      {{"--port", "x"}, {}, "argument -p/--port: invalid int value: 'x'"},
      {{"-p1.5"}, {}, "argument -p/--port: invalid int value: '1.5'"},
      {{}, {{"VORLANDRIVE_PORT", "x"}}, "argument -p/--port: invalid int value: 'x'"},
      {{}, {{"VORLANDRIVE_PORT", ""}}, "argument -p/--port: invalid int value: ''"},
      {{"--server"}, {}, "argument -s/--server/--host-url: expected one argument"},
      {{"--name", "--debug"}, {}, "argument -n/--name/--env_name: expected one argument"},
      {{"--token", "--"}, {}, "argument --token: expected one argument"},
      {{"--s", "h"}, {}, "ambiguous option: --s could match --server, --ssl, --suite-root-folder"},
      {{"--no=1"},
       {},
       "ambiguous option: --no=1 could match --no-ssl, --no-vlfgui, --no-start-vlf"},
      {{"--tok", "t"}, {}, "ambiguous option: --tok could match --token, --token-url"},
      {{"--debug=yes"}, {}, "argument --debug: ignored explicit argument 'yes'"},
      {{"-hx"}, {}, "argument -h/--help: ignored explicit argument 'x'"},
  };
  for (const auto& c : cases) {
    const cli::ArgumentParserExit exit = parser_exit(c.args, c.env);
    EXPECT_EQ(exit.status(), 2) << c.error;
    EXPECT_THAT(exit.output(), ::testing::StartsWith("usage: nuv-agent [-h] [-s SERVER]"));
    EXPECT_THAT(exit.output(),
                ::testing::EndsWith(std::string("\nnuv-agent: error: ") + c.error + "\n"));
  }
}

TEST(Arguments, HelpShowsDescriptionAndEveryHelpText) {
  const cli::ArgumentParserExit exit = parser_exit({"--port", "1", "--he"}, home_at(kHome));
  EXPECT_EQ(exit.status(), 0);
  const std::string& help = exit.output();
  EXPECT_THAT(help, ::testing::StartsWith("usage: nuv-agent [-h]"));
  EXPECT_THAT(help, HasSubstr("\n\nVorlan NUV Agent\n\noptions:\n  -h, --help "));
  // Help texts are re-flowed: compare them with blanks collapsed.
  std::string flat;
  for (char c : help) {
    if (c == '\n' || c == ' ') {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  const Strings texts = {
      "-s SERVER, --server SERVER, --host-url SERVER",
      "ENV_VAR: NUV_HOST_URL",
      "The port to run Vorlan Functional drive on default=5400 ENV_VAR: VORLANDRIVE_PORT",
      "default location=" + std::string(kDefaultDriveExec) + " ENV_VAR: VORLANDRIVE_EXEC",
      "If unspecified an IP address will be used. ENV_VAR: NUV_EXEC_ENV_NAME",
      "Use ssl connection to server (Default). Compatibility mode only",
      "--no-vlfgui do not start the Vorlan Functional GUI",
      "expect it to already be running on specified port",
      "ENV_VAR: NUV_AGENT_CONFIG_FILEDefaults to " + in_home(kHome, ".vorlanNUV.ini"),
      "Tokend endpoint for authentication /protocol/openid-connect/token. ENV_VAR: "
      "NUV_TOKEN_URL",
      "--compatibility-mode Enable Compatibility Mode for connections to NUV 5.3 and below.",
  };
  for (const std::string& text : texts) {
    EXPECT_THAT(flat, HasSubstr(text));
  }
}

TEST(SplitHostUrl, SchemeGivesTlsAndNetworkLocationGivesServer) {
  const struct {
    const char* url;
    bool ssl;
    const char* server;
  } cases[] = {
      {"https://nuv.example.com", true, "nuv.example.com"},
      {"HTTPS://Nuv:8443/base?x#y", true, "Nuv:8443"},
      {"http://h:8080", false, "h:8080"},
      {"https://user:pw@h:1/p", true, "h:1"},
      {"nuv.example.com:443", false, ""},
      {"ftp://h", false, "h"},
      {"  https://h\t", true, "h"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    const HostUrlParts parts = split_host_url(c.url);
    EXPECT_EQ(parts.ssl, c.ssl) << c.url;
    EXPECT_EQ(parts.server, c.server) << c.url;
  }
}

// Captures the lines that the settings code logs.
class SettingsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l|%v");
    utils::log::install_outputs({sink}, spdlog::level::debug);
  }
  void TearDown() override { utils::log::install_outputs({}, spdlog::level::warn); }
  std::string ini(const std::string& text) { return dir_.write("agent.ini", text); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    // The sink ends lines with the platform's line end (CR LF on Windows).
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with('\r')) line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  std::ostringstream log_;
  test_support::TempFolder dir_;
};

std::string warning_both_cli_env(const std::string& key) {
  return "warning|Setting [" + key + "] was passed from both CLI args and env vars. Using  [" +
         key + "] setting from command line arguments. ";
}

std::string warning_both_ini_env(const std::string& key) {
  return "warning|Setting [" + key + "] was passed from both config file and env vars. Using [" +
         key + "] setting from env vars. ";
}

TEST_F(SettingsLogTest, MergePrecedenceIsCommandLineThenEnvironmentThenFile) {
  const Arguments arguments({});
  AgentSettings settings;
  settings.host_url = "https://cli";
  settings.env_name = "";  // empty counts as absent
  settings.token_url = "https://cli-token";
  const SettingsMap ini = {{"host_url", "https://ini"},  {"token_url", "https://ini-t"},
                           {"agent_client_id", "ini-a"}, {"agent_client_secret", "ini-s"},
                           {"vlf_client_id", ""},        {"vlf_client_secret", "ini-vs"},
                           {"env_id", "ini-7"},          {"env_name", "ini-n"}};
  const SettingsMap env = {{"host_url", "https://env"},
                           {"agent_client_id", "env-a"},
                           {"vlf_client_id", "env-v"},
                           {"env_id", ""}};
  const SettingsMap merged = arguments.merge_settings_and_env_vars(ini, env, settings);
  EXPECT_EQ(merged, (SettingsMap{{"host_url", "https://cli"},
                                 {"token_url", "https://cli-token"},
                                 {"agent_client_id", "env-a"},
                                 {"agent_client_secret", "ini-s"},
                                 {"vlf_client_id", "env-v"},
                                 {"vlf_client_secret", "ini-vs"},
                                 {"env_id", "ini-7"},
                                 {"env_name", "ini-n"}}));
  EXPECT_EQ(lines(),
            (Strings{warning_both_cli_env("host_url"), warning_both_ini_env("agent_client_id")}));
}

TEST_F(SettingsLogTest, FirstMissingSettingInTableOrderIsReported) {
  const Arguments arguments({});
  AgentSettings settings;
  const struct {
    SettingsMap ini;
    const char* message;
  } cases[] = {
      {{}, "[host_url] not found in CLI args, env vars, or config file."},
      {{{"host_url", "h"},
        {"token_url", "t"},
        {"agent_client_id", "a"},
        {"agent_client_secret", "s"},
        {"vlf_client_id", "v"},
        {"vlf_client_secret", "w"},
        {"env_id", "1"}},
       "[env_name] not found in CLI args, env vars, or config file."},
  };
  for (const auto& c : cases) {
    try {
      arguments.merge_settings_and_env_vars(c.ini, {}, settings);
      ADD_FAILURE() << c.message;
    } catch (const MissingAgentSettingException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(SettingsLogTest, KeycloakArgsMergeEnvironmentAndSplitTheHostUrl) {
  const platform::Environment env = {
      {"HOME", dir_.str()},
      {"USERPROFILE", dir_.str()},
      {"NUV_HOST_URL", "http://nuv:8080"},
      {"NUV_TOKEN_URL", "https://kc/t"},
      {"NUV_AGENT_CLIENT_ID", "a"},
      {"NUV_AGENT_CLIENT_SECRET", "s"},
      {"NUV_VLF_CLIENT_ID", "v"},
      {"NUV_VLF_CLIENT_SECRET", "w"},
      {"NUV_EXEC_ENV_NAME", "box"},
      {"NUV_EXEC_ENV_ID", "9"},
  };
  const Arguments arguments(env);
  const AgentSettings s = arguments.parse_keycloak_args(arguments.parse_args({}));
  EXPECT_EQ(s.server, "nuv:8080");
  EXPECT_FALSE(s.ssl);
  EXPECT_EQ(s.host_url, "http://nuv:8080");
  EXPECT_EQ(s.agent_client_secret, "s");
  EXPECT_EQ(s.vlf_client_secret, "w");
  EXPECT_EQ(s.env_name, "box");
  const Strings logged = lines();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0], "warning|Error loading .ini config file. Specified --file not found at " +
                           in_home(dir_.str(), ".vorlanNUV.ini") + ".");
  // Options default to the same variables, so each such value also counts as a command-line one.
  EXPECT_EQ(logged[1], warning_both_cli_env("host_url"));
  EXPECT_EQ(logged[2], warning_both_cli_env("token_url"));
  EXPECT_EQ(logged[3], warning_both_cli_env("env_id"));
  EXPECT_EQ(logged[4], warning_both_cli_env("env_name"));
}

TEST_F(SettingsLogTest, CompatibilityModeSkipsTheMerge) {
  const Arguments arguments({});
  const AgentSettings s =
      arguments.parse_keycloak_args(arguments.parse_args({"--compatibility-mode", "-s", "h:1"}));
  EXPECT_EQ(s.server, "h:1");
  EXPECT_EQ(s.host_url, "");
  EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsLogTest, SectionChoice) {
  const std::string two =
      "[one]\nhost_url = https://a\nenv_id = 1\nagent_client_id = first\n"
      "[two]\nhost_url = https://a\nenv_id = 2\nagent_client_id = second\n";
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> host_url;
    std::optional<std::string> env_id;
    platform::Environment env;
    std::string expect;  // agent_client_id, or the failure text
  } cases[] = {
      {"single section whatever it holds",
       "[only]\nhost_url = x\nagent_client_id = solo\n",
       "https://other",
       "5",
       {},
       "solo"},
      {"matched by host and id", two, "https://a", "2", {}, "second"},
      {"id from the environment",
       two,
       "https://a",
       std::nullopt,
       {{"NUV_EXEC_ENV_ID", "1"}},
       "first"},
      {"host from the environment",
       two,
       std::nullopt,
       "2",
       {{"NUV_HOST_URL", "https://a"}},
       "second"},
      {"no match",
       two,
       "https://a",
       "3",
       {},
       "Failed finding section with the host_url: [https://a] and execution env_id: [3] "
       "specified."},
      {"no id",
       two,
       "https://a",
       std::nullopt,
       {},
       "--host-url: [https://a] or --env-id: [None] not specified"},
      {"no sections",
       "",
       "h",
       std::nullopt,
       {},
       "--host-url: [h] or --env-id: [None] not specified"},
      {"section without the key",
       "[one]\nenv_id = 1\n[two]\nhost_url = h\n",
       "h",
       "1",
       {},
       "No option 'host_url' in section: 'one'"},
  };
  for (const auto& c : cases) {
    platform::Environment env = c.env;
    env["HOME"] = env["USERPROFILE"] = dir_.str();
    const Arguments arguments(env);
    AgentSettings settings;
    settings.config_file = ini(c.file);
    settings.host_url = c.host_url.value_or("");
    settings.env_id = c.env_id;
    try {
      const SettingsMap chosen = arguments.load_ini_settings(settings);
      EXPECT_EQ(chosen.at("agent_client_id"), c.expect) << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.expect) << c.name;
    }
  }
}

TEST_F(SettingsLogTest, IniPathExpandsHome) {
  ini("[s]\nagent_client_id = found\n");
  const Arguments arguments(home_at(dir_.str()));
  AgentSettings settings;
  settings.config_file = "~/agent.ini";
  EXPECT_EQ(arguments.load_ini_settings(settings).at("agent_client_id"), "found");
  AgentSettings missing;
  missing.config_file = "~/absent.ini";
  try {
    arguments.load_ini_settings(missing);
    ADD_FAILURE();
  } catch (const MissingAgentSettingException& e) {
    // The home folder replaces "~" and the rest is kept as given, separator included.
    EXPECT_EQ(e.what(), "Specified --file not found at " + dir_.str() + "/absent.ini.");
  }
}

TEST_F(SettingsLogTest, IniPathResolvesLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "libstdc++ on MinGW cannot create symbolic links (ENOSYS), and Windows gives "
                  "them to privileged users only";
#endif
  const std::string target = ini("[s]\nagent_client_id = found\n");
  std::filesystem::create_symlink(target, dir_.path() / "link.ini");
  const Arguments arguments(home_at(dir_.str()));
  AgentSettings settings;
  settings.config_file = dir_.str("link.ini");
  EXPECT_EQ(arguments.load_ini_settings(settings).at("agent_client_id"), "found");
}

}  // namespace
}  // namespace agent
