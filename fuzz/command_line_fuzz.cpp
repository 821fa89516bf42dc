// The agent's command line: the option table of the real program, with arguments and a few
// environment defaults from the input, then the merge with the environment. Input: NUL-separated
// words; the first four give COLUMNS, VORLANDRIVE_PORT, NUV_COMPATIBILITY_MODE and NUV_HOST_URL
// (what the option defaults read). The settings file named is never there.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/settings/arguments.h"
#include "agent/settings/ini_config_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bounded like a real command line: a few hundred words.
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 256);
  platform::Environment environment{{"COLUMNS", std::string(parts[0])},
                                    {"VORLANDRIVE_PORT", std::string(parts[1])},
                                    {"NUV_COMPATIBILITY_MODE", std::string(parts[2])},
                                    {"NUV_HOST_URL", std::string(parts[3])},
                                    {"NUV_AGENT_CONFIG_FILE", "/nonexistent/nuv-fuzz.ini"}};
  std::vector<std::string> args;
  for (std::size_t i = 4; i < parts.size() && !parts[i].empty(); ++i) {
    args.emplace_back(parts[i]);
  }
  try {
    agent::Arguments arguments(environment);
    (void)arguments.parser().format_help();
    (void)arguments.parse_keycloak_args(arguments.parse_args(args));
  } catch (const cli::ArgumentParserExit&) {
  } catch (const agent::InvalidArgumentsException&) {
  } catch (const agent::MissingAgentSettingException&) {
  } catch (const agent::IniConfigError&) {
  }
  return 0;
}
