// The command line of nuv-assets: global options first (the agent's names, environment variables
// and INI file), then one command of the table with its own options and positional arguments, as
// in `nuv-assets [global options] COMMAND [command options] ARGS`, read by the parser that both
// programs share (cli/). Pure functions of their inputs; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assets_cli/command_types.h"
#include "platform/environment.h"

namespace assets_cli {

inline constexpr const char* kProgramName = "nuv-assets";
// Retries of the asset manager's shared HTTP client, the agent's value.
inline constexpr long kDefaultRetries = 5;
// A bound that keeps a mistyped --retries from waiting for hours (the back-off doubles up to 120
// s).
inline constexpr long kMaxRetries = 100;
// Seconds that an upload may stall (no byte moving, the answer's wait included) before it is given
// up: the asset manager's default, and a day at most so that a mistyped value still ends.
inline constexpr long kDefaultUploadTimeout = 300;
inline constexpr long kMaxUploadTimeout = 86400;

// The global options after the environment defaults were applied. `token` is a secret.
struct GlobalOptions {
  std::optional<std::string> server{};  // a base URL or host[:port]
  bool no_ssl = false;
  std::string config_file{};  // the INI file: --file, NUV_AGENT_CONFIG_FILE or the default path
  bool config_file_named = false;  // given by --file or NUV_AGENT_CONFIG_FILE: it must exist
  std::optional<std::string> env_id{};
  std::optional<std::string> token{};
  std::optional<std::string> token_url{};
  bool insecure = false;
  long retries = kDefaultRetries;
  long upload_timeout = kDefaultUploadTimeout;  // seconds
  bool json = false;
  bool debug = false;
};

struct Invocation {
  GlobalOptions globals{};
  ParsedCommand command{};
};

// Throws cli::ArgumentParserExit: status 0 with the help text for --help (the program's or the
// command's), status 2 with the usage and the error for a malformed command line (unknown
// option or command, a missing or extra argument, a value outside an option's choices or range).
// `commands` must outlive the result, which points into it.
Invocation parse_command_line(const std::vector<std::string>& args,
                              const platform::Environment& env,
                              const std::vector<CommandEntry>& commands);

}  // namespace assets_cli
