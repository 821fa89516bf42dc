#include "assets_cli/download_command.h"

#include <csignal>
#include <exception>
#include <optional>
#include <string>

#include "asset_manager/client/asset_manager.h"
#include "assets_cli/download_progress.h"
#include "assets_cli/interrupt_watch.h"
#include "assets_cli/output.h"
#include "assets_cli/path_argument.h"
#include "assets_cli/record_views.h"
#include "assets_cli/result_output.h"

namespace assets_cli {
namespace {

namespace am = asset_manager;
using cli::OptionKind;

// The id names the version alone; ASSET (with or without VERSION) is the other way.
std::optional<std::string> check_download(const ParsedCommand& command) {
  const bool by_id = command.text("version_id").has_value();
  const bool by_name = command.optional_argument("ASSET").has_value();
  if (by_id && by_name) return "argument --id: not allowed with ASSET";
  if (!by_id && !by_name) return "one of the arguments --id ASSET is required";
  return std::nullopt;
}

am::DownloadRequest request_of(const ParsedCommand& command) {
  return {
      .assets_dir = path_argument(command.argument("DIR")),
      .asset_name = command.optional_argument("ASSET"),
      .version_name = command.optional_argument("VERSION"),
      .version_id = command.text("version_id"),
      .overwrite = !command.flag("no_overwrite"),
      .download_dependencies = !command.flag("no_deps"),
      .progress_report = nullptr,
      .cancellation = nullptr,
  };
}

// Runs the download with the signals watched; a cancel that a signal caused leaves as
// CommandInterrupted carrying the cancel, so the exit status tells the shell what happened. The
// watch is over (handlers back, watcher joined) before anything leaves this function.
am::Version download_watched(am::AssetManager& vam, am::DownloadRequest request,
                             am::DownloadProgressReport& progress) {
  am::Cancellation cancellation;
  request.progress_report = &progress;
  request.cancellation = &cancellation;
  const InterruptWatch watch(cancellation, vam.client());
  try {
    return vam.download_asset(request);
  } catch (const am::DownloadCancelledError&) {
    if (const int signal = watch.signal(); signal != 0) {
      std::throw_with_nested(CommandInterrupted(interrupted_exit_status(signal)));
    }
    throw;
  }
}

void download(CommandContext& c) {
  am::Version version;
  {
    // Gone (its line erased) before the result or an error line is written.
    ConsoleProgress progress(c.err, {.live = c.err_is_terminal, .columns = c.terminal_columns});
    version = download_watched(c.vam, request_of(c.command), progress);
  }
  present_record(c.output, version, &version_fields);
}

std::vector<cli::OptionSpec> download_options() {
  using K = OptionKind;
  return {
      {.names = {"--id"},
       .dest = "version_id",
       .kind = K::kText,
       .help = "the version's id; then no ASSET or VERSION is given"},
      {.names = {"--no-overwrite"},
       .dest = "no_overwrite",
       .kind = K::kStoreTrue,
       .help = "only fetch missing files: keep local edits and additions",
       .default_value = false},
      {.names = {"--no-deps"},
       .dest = "no_deps",
       .kind = K::kStoreTrue,
       .help = "leave out the versions that this version depends on",
       .default_value = false},
  };
}

std::string exit_status_text() {
  return "exit status:\n"
         "  0    downloaded; the version is printed\n"
         "  1    the download failed (one line \"error: <kind>: <message>\")\n"
         "  2    usage error\n"
         "  " +
         std::to_string(interrupted_exit_status(SIGINT)) +
         "  cancelled by Ctrl-C (SIGINT); a second Ctrl-C ends it at once\n"
         "  " +
         std::to_string(interrupted_exit_status(SIGTERM)) +
         "  cancelled by SIGTERM\n"
         "A cancelled download leaves the folders part-way; the next download repairs them.\n";
}

}  // namespace

std::vector<CommandEntry> download_commands() {
  return {
      {.syntax = {.name = "download",
                  .help =
                      "download a version (by --id, or ASSET's VERSION, else its latest) and the "
                      "versions it depends on into DIR, one folder per asset; prints the version",
                  .positionals = {{.name = "DIR",
                                   .help =
                                       "the assets folder: each asset goes into DIR/<asset name>",
                                   .optional = false},
                                  {.name = "ASSET",
                                   .help = "the asset's name (not with --id)",
                                   .optional = true},
                                  {.name = "VERSION",
                                   .help = "the version's name; the latest version when left out",
                                   .optional = true}},
                  .options = download_options(),
                  .epilog = exit_status_text()},
       .handler = &download,
       .check = &check_download},
  };
}

}  // namespace assets_cli
