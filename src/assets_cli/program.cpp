#include "assets_cli/program.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <iostream>

#include "asset_manager/client/asset_manager.h"
#include "assets_cli/asset_manager_setup.h"
#include "assets_cli/command_line.h"
#include "assets_cli/command_table.h"
#include "assets_cli/connection_settings.h"
#include "assets_cli/error_report.h"
#include "assets_cli/output.h"
#include "assets_cli/terminal.h"
#include "cli/argument_parser.h"
#include "iam/auth/auth_config.h"
#include "platform/binary_output.h"
#include "platform/ca_store.h"
#include "utils/log.h"

namespace assets_cli {
namespace {

constexpr const char* kDebugLineFormat = "%Y-%m-%d %H:%M:%S,%e [%l][%n] %v";

// Every logger at DEBUG on standard error. The loggers never receive a token or a secret.
void log_debug_to_stderr() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(kDebugLineFormat);
  utils::log::install_outputs({std::move(sink)}, spdlog::level::debug);
}

// The error line of the failure that ended an interrupted command (the nested one).
std::string interrupted_line(const CommandInterrupted& interrupted) {
  try {
    std::rethrow_if_nested(interrupted);
  } catch (const std::exception& cause) {
    return error_line(cause);
  } catch (...) {
    // A cause that is no std::exception has no text to show: the interruption speaks for it.
  }
  return error_line(interrupted);
}

int run(const std::vector<std::string>& args, const platform::Environment& env, std::ostream& out,
        std::ostream& err) {
  iam::auth::AuthConfig::use_process_environment(env);
  const Invocation invocation = parse_command_line(args, env, command_table());
  const GlobalOptions& globals = invocation.globals;
  if (globals.debug) log_debug_to_stderr();
  if (globals.insecure) {
    err << "warning: --insecure: the asset manager's TLS certificate is not verified\n";
  }
  const ConnectionSettings connection = resolve_connection(globals, env);
  const auto vam =
      open_asset_manager(connection,
                         {.verify_tls = !globals.insecure,
                          .max_retries = static_cast<int>(globals.retries),
                          .upload_timeout = std::chrono::seconds(globals.upload_timeout),
                          .ca_bundle = platform::ca_bundle_file(env),
                          .ca_folder = platform::ca_folder(env)},
                         env);
  Output output(out, globals.json);
  // Only the process's own standard error can be the terminal that descriptor 2 is. With --debug
  // the log lines share that stream and would tear a line redrawn in place: plain lines then.
  const TerminalInfo terminal = &err == &std::cerr ? standard_error_terminal(env) : TerminalInfo{};
  CommandContext context{.vam = *vam,
                         .command = invocation.command,
                         .output = output,
                         .err = err,
                         .err_is_terminal = terminal.is_terminal && !globals.debug,
                         .terminal_columns = terminal.columns};
  invocation.command.entry->handler(context);
  out.flush();
  if (!out) {
    err << "error: OutputError: the result could not be written to standard output\n";
    return 1;
  }
  return 0;
}

}  // namespace

int run_program(const std::vector<std::string>& args, const platform::Environment& env,
                std::ostream& out, std::ostream& err) {
  utils::log::set_thread_name("MainThread");
  // Every command's output goes out as bytes: `cat` writes a file unchanged, and text ends its
  // lines in LF on every platform (README, "The asset manager from a shell"). Only the process's
  // own standard output is the stream that descriptor 1 is.
  if (&out == &std::cout) platform::set_binary_output(stdout);
  try {
    return run(args, env, out, err);
  } catch (const cli::ArgumentParserExit& exit) {
    (exit.status() == 0 ? out : err) << exit.output() << std::flush;
    return exit.status();
  } catch (const CommandInterrupted& interrupted) {
    err << interrupted_line(interrupted) << std::flush;
    return interrupted.status();
  } catch (const std::exception& error) {
    err << error_line(error) << std::flush;
    return 1;
  } catch (...) {
    err << "error: unknown failure\n" << std::flush;
    return 1;
  }
}

}  // namespace assets_cli
