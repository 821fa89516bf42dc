#include "assets_cli/authoring_commands.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "asset_manager/client/asset_manager.h"
#include "assets_cli/interrupt_watch.h"
#include "assets_cli/output.h"
#include "assets_cli/path_argument.h"
#include "assets_cli/record_views.h"
#include "assets_cli/report_views.h"
#include "assets_cli/result_output.h"
#include "assets_cli/upload_progress.h"
#include "utils/path_text.h"

namespace assets_cli {
namespace {

namespace am = asset_manager;
namespace fs = std::filesystem;
using cli::OptionKind;

// `current` in text form when the folder has no version to name: a shell sees a failure, as it
// does for a version-control query outside a working copy.
class NoCurrentVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An upload that a signal stopped.
class UploadCancelledError : public std::runtime_error {
 public:
  UploadCancelledError() : std::runtime_error("Upload cancelled") {}
};

constexpr const char* kUnpublished = "__UNPUBLISHED__";
constexpr const char* kSuiteType = "VLF Suite";

const std::string& asset_arg(const CommandContext& c) { return c.command.argument("ASSET"); }
const std::string& version_arg(const CommandContext& c) { return c.command.argument("VERSION"); }
fs::path dir_arg(const CommandContext& c) { return path_argument(c.command.argument("DIR")); }

// Runs `upload` with SIGINT and SIGTERM stopping it instead of ending the process, so that the
// upload archive is removed on the way out and the shell sees the interruption; on a terminal
// its bytes are shown. The client's report points at the locals here, so it is taken back before
// they go, whatever `upload` throws. A signal gives up the REST call in hand (its wait between
// retries included) within a second; one while the archive is being built takes effect at the
// next request.
template <class Upload>
auto run_upload(CommandContext& c, const std::string& shown_name, Upload upload) {
  std::optional<UploadProgress> progress;
  if (c.err_is_terminal) {
    progress.emplace(shown_name, c.err, ProgressStyle{.live = true, .columns = c.terminal_columns});
  }
  am::Cancellation cancellation;
  am::AssetManagerClient& client = c.vam.client();
  const InterruptWatch watch(cancellation, client);
  client.set_upload_progress([&](std::uint64_t sent, std::uint64_t total) {
    if (progress) progress->on_bytes(sent, total);
    return !cancellation.cancelled();
  });
  struct TakeBack {
    am::AssetManagerClient& client;
    ~TakeBack() { client.set_upload_progress({}); }
  } take_back{client};
  try {
    return upload();
  } catch (...) {
    const int signal = watch.signal();
    if (signal == 0) throw;
    // The transfer's own failure ("aborted by callback") would tell the user nothing.
    try {
      throw UploadCancelledError();
    } catch (const UploadCancelledError&) {
      std::throw_with_nested(CommandInterrupted(interrupted_exit_status(signal)));
    }
  }
}

// Read as bytes: the rules' reader knows every line break, and a text-mode stream would change
// some of them on the way. A folder opens as a stream that reads nothing, so it is refused first
// rather than taken for a file without rules.
am::IgnoreRules ignore_rules_from(const fs::path& file) {
  const auto refuse = [&](std::error_code error) {
    throw fs::filesystem_error("cannot read the ignore file", file, error);
  };
  if (fs::is_directory(file)) refuse(std::make_error_code(std::errc::is_a_directory));
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    refuse(errno != 0 ? std::error_code(errno, std::generic_category())
                      : std::make_error_code(std::errc::io_error));
  }
  return am::read_vam_ignore(in);
}

// The asset folder's last element, as the facade names the asset when --name is left out; shown
// on the progress line only.
std::string folder_name(const fs::path& asset_dir) {
  const fs::path trimmed = asset_dir.has_filename() ? asset_dir : asset_dir.parent_path();
  return utils::path_text::to_text(trimmed.filename());
}

void create(CommandContext& c) {
  const fs::path asset_dir = dir_arg(c);
  const std::optional<std::string> name = c.command.text("name");
  const bool suite = c.command.text("type").value_or(kSuiteType) == kSuiteType;
  const std::optional<std::string> ignore_file = c.command.text("ignore_file");
  const am::IgnoreRules rules = ignore_file ? ignore_rules_from(path_argument(*ignore_file))
                                : suite     ? am::vlf_suite_ignore_rules()
                                            : am::IgnoreRules{};
  // An empty --name leaves the name to the folder, as the facade does.
  const std::string shown_name = name && !name->empty() ? *name : folder_name(asset_dir);
  const am::Version version = run_upload(c, shown_name, [&] {
    return c.vam.create_asset(asset_dir, rules,
                              c.command.text("version_name").value_or("version-1"),
                              suite ? am::AssetType::VLF_SUITE : am::AssetType::GENERIC, name);
  });
  present_record(c.output, version, &version_fields);
}

// A command whose operation gives nothing: one line for a person, a small object for a script.
void confirm(CommandContext& c, const utils::OrderedJson& json, const std::string& line) {
  present(c.output, json, [&] { return printable(line) + "\n"; });
}

void delete_asset(CommandContext& c) {
  c.vam.delete_asset(asset_arg(c));
  confirm(c, {{"asset", asset_arg(c)}, {"deleted", true}}, "Deleted asset " + asset_arg(c));
}

void lock(CommandContext& c) {
  present_record(c.output, c.vam.lock_asset(asset_arg(c), dir_arg(c)), &lock_fields);
}

void unlock(CommandContext& c) {
  c.vam.unlock_asset(asset_arg(c), dir_arg(c));
  confirm(c, {{"asset", asset_arg(c)}, {"unlocked", true}}, "Unlocked asset " + asset_arg(c));
}

void save(CommandContext& c) {
  const am::Version version =
      run_upload(c, asset_arg(c), [&] { return c.vam.save_asset(asset_arg(c), dir_arg(c)); });
  present_record(c.output, version, &version_fields);
}

void publish(CommandContext& c) {
  const am::Version version = c.vam.publish_asset_version(
      asset_arg(c), c.command.argument("NEW_NAME"), c.command.text("from").value_or(kUnpublished));
  present_record(c.output, version, &version_fields);
}

void save_publish(CommandContext& c) {
  const am::Version version = run_upload(c, asset_arg(c), [&] {
    return c.vam.save_and_publish_new_asset_version(asset_arg(c), dir_arg(c),
                                                    c.command.argument("NEW_NAME"));
  });
  present_record(c.output, version, &version_fields);
}

void status(CommandContext& c) {
  const am::ChangeReport report = c.vam.report_changes(asset_arg(c), dir_arg(c));
  present(c.output, change_report_json(report),
          [&] { return change_listing(report, asset_arg(c)); });
}

void current(CommandContext& c) {
  const std::optional<std::string> url = c.vam.get_current_version(asset_arg(c), dir_arg(c));
  if (c.output.json()) {
    utils::OrderedJson answer = utils::OrderedJson::object();
    answer["current_version"] = url ? utils::OrderedJson(*url) : utils::OrderedJson(nullptr);
    c.output.write(utils::compact_text(answer) + "\n");
    return;
  }
  if (!url) {
    throw NoCurrentVersionError(
        utils::path_text::to_text(dir_arg(c) / utils::path_text::to_path(asset_arg(c))) +
        " has no readable .vam/index.json");
  }
  c.output.write(printable(*url) + "\n");
}

void depend(CommandContext& c) {
  const am::VersionDependency dependency =
      c.vam.create_dependency({asset_arg(c), version_arg(c)},
                              {c.command.argument("ON_ASSET"), c.command.argument("ON_VERSION")});
  present_record(c.output, dependency, &dependency_fields);
}

void undepend(CommandContext& c) {
  const std::string& on_asset = c.command.argument("ON_ASSET");
  const std::string& on_version = c.command.argument("ON_VERSION");
  c.vam.delete_dependency({asset_arg(c), version_arg(c)}, {on_asset, on_version});
  confirm(
      c,
      {{"asset", asset_arg(c)},
       {"version", version_arg(c)},
       {"depends_on_asset", on_asset},
       {"depends_on_version", on_version},
       {"deleted", true}},
      asset_arg(c) + " " + version_arg(c) + " no longer depends on " + on_asset + " " + on_version);
}

void check_deps(CommandContext& c) {
  const am::DependencyReport report =
      c.vam.check_dependencies(asset_arg(c), version_arg(c), dir_arg(c));
  present(c.output, dependency_report_json(report),
          [&] { return render_fields(dependency_report_fields(report)); });
}

void archive(CommandContext& c) {
  present_record(c.output, c.vam.archive_asset(asset_arg(c)), &asset_fields);
}

void unarchive(CommandContext& c) {
  present_record(c.output, c.vam.unarchive_asset(asset_arg(c)), &asset_fields);
}

const cli::PositionalSpec kAsset{.name = "ASSET", .help = "the asset's name"};
const cli::PositionalSpec kVersion{.name = "VERSION", .help = "the version's name"};
const cli::PositionalSpec kAssetsDir{
    .name = "DIR",
    .help = "the assets folder: the asset's files and its .vam folder are in DIR/ASSET"};
const cli::PositionalSpec kNewName{.name = "NEW_NAME", .help = "the name of the published version"};
const std::vector<cli::PositionalSpec> kDependencyArguments = {
    kAsset,
    kVersion,
    {.name = "ON_ASSET", .help = "the asset depended on"},
    {.name = "ON_VERSION", .help = "the version of ON_ASSET depended on"},
};

std::vector<cli::OptionSpec> create_options() {
  using K = OptionKind;
  return {
      {.names = {"--name"},
       .dest = "name",
       .kind = K::kText,
       .help = "the asset's name; the folder's name when left out"},
      {.names = {"--version-name"},
       .dest = "version_name",
       .kind = K::kText,
       .help = "the first version's name; default version-1"},
      {.names = {"--type"},
       .dest = "type",
       .kind = K::kText,
       .help = "the asset's type: \"VLF Suite\" (default; its SuiteInfo's helper suites "
               "become its dependencies) or \"Generic\"",
       .default_value = std::string(kSuiteType),
       .choices = {kSuiteType, "Generic"}},
      {.names = {"--ignore-file"},
       .dest = "ignore_file",
       .kind = K::kText,
       .help = "a .vamignore file whose patterns the asset keeps; default: the rules of a VLF "
               "suite for that type, none for Generic"},
  };
}

std::vector<cli::OptionSpec> publish_options() {
  return {
      {.names = {"--from"},
       .dest = "from",
       .kind = OptionKind::kText,
       .help = "the version to publish; default: the one that save left unpublished"},
  };
}

constexpr const char* kUploadNote =
    "On a terminal the upload's bytes are shown on standard error while they go out.\n";

constexpr const char* kCreateEpilog =
    "The folder gets a .vamignore file with the rules and a .vam folder that ties it\n"
    "to the new version.\n";

constexpr const char* kStatusEpilog =
    "output:\n"
    "  one line per changed file, the added files first, then the modified, then the\n"
    "  deleted:\n"
    "    added:    <path>\n"
    "    modified: <path>\n"
    "    deleted:  <path>\n"
    "  paths relative to the asset folder, with \"/\", sorted within each group.\n"
    "  Without changes one line: \"nothing to save: the folder matches the latest\n"
    "  version of ASSET\".\n"
    "  With --json: {\"added\": [...], \"deleted\": [...], \"modified\": [...]}.\n"
    "The latest version is the one saved under your lock, else the latest published\n"
    "one. The exit status is 0 with or without changes.\n";

constexpr const char* kCurrentEpilog =
    "exit status:\n"
    "  0    the URL is printed (with --json: {\"current_version\": URL or null})\n"
    "  1    the asset folder has no version to name (no folder, no .vam/index.json,\n"
    "       or one that cannot be read): \"error: NoCurrentVersionError: ...\"; never\n"
    "       with --json\n"
    "  2    usage error\n";

constexpr const char* kCheckDepsEpilog =
    "output:\n"
    "  existing: the assets the version depends on at the asset manager\n"
    "  required: the helper suites that the asset folder's SuiteInfo names\n"
    "  missing:  required but not existing\n"
    "  extra:    existing but not required\n"
    "  each a list of asset names joined by \", \" (\"-\" for none); the last three\n"
    "  are empty for assets that are not VLF suites. With --json the four lists\n"
    "  under their report keys.\n";

}  // namespace

std::vector<CommandEntry> authoring_commands() {
  return {
      {.syntax =
           {.name = "create",
            .help = "upload the folder DIR as the first version of a new asset; prints the version",
            .positionals = {{.name = "DIR",
                             .help = "the asset folder itself (not the assets folder): its files, "
                                     "less the ignored ones, make the first version",
                             .optional = false}},
            .options = create_options(),
            .epilog = std::string(kCreateEpilog) + kUploadNote},
       .handler = &create},
      {.syntax = {.name = "delete",
                  .help = "delete an asset with all its versions",
                  .positionals = {kAsset}},
       .handler = &delete_asset},
      {.syntax =
           {.name = "lock",
            .help =
                "lock an asset for your changes, at the version that DIR/ASSET holds; prints the "
                "lock",
            .positionals = {kAsset, kAssetsDir}},
       .handler = &lock},
      {.syntax =
           {.name = "unlock",
            .help =
                "give up an asset's lock (a saved, unpublished version is dropped); DIR/ASSET is "
                "then tied to the latest version",
            .positionals = {kAsset, kAssetsDir}},
       .handler = &unlock},
      {.syntax =
           {.name = "save",
            .help = "upload the changes of DIR/ASSET as the unpublished version (the asset must be "
                    "locked); prints the version",
            .positionals = {kAsset, kAssetsDir},
            .epilog = kUploadNote},
       .handler = &save},
      {.syntax = {.name = "publish",
                  .help =
                      "publish a version (the saved one unless --from says otherwise) under a new "
                      "name; prints the version",
                  .positionals = {kAsset, kNewName},
                  .options = publish_options()},
       .handler = &publish},
      {.syntax =
           {.name = "save-publish",
            .help = "lock, save the changes of DIR/ASSET, publish them as NEW_NAME and unlock, in "
                    "one request; prints the version",
            .positionals = {kAsset, kAssetsDir, kNewName},
            .epilog = kUploadNote},
       .handler = &save_publish},
      {.syntax = {.name = "status",
                  .help = "list the files of DIR/ASSET that differ from the asset's latest version",
                  .positionals = {kAsset, kAssetsDir},
                  .epilog = kStatusEpilog},
       .handler = &status},
      {.syntax = {.name = "current",
                  .help = "print the URL of the version that DIR/ASSET holds",
                  .positionals = {kAsset, kAssetsDir},
                  .epilog = kCurrentEpilog},
       .handler = &current},
      {.syntax = {.name = "depend",
                  .help = "make a version depend on a version of another asset (the asset must be "
                          "locked); prints the dependency",
                  .positionals = kDependencyArguments},
       .handler = &depend},
      {.syntax =
           {.name = "undepend",
            .help =
                "remove a version's dependency on a version of another asset (the asset must be "
                "locked)",
            .positionals = kDependencyArguments},
       .handler = &undepend},
      {.syntax = {.name = "check-deps",
                  .help =
                      "compare a version's dependencies with the helper suites that DIR/ASSET's "
                      "SuiteInfo names",
                  .positionals = {kAsset, kVersion, kAssetsDir},
                  .epilog = kCheckDepsEpilog},
       .handler = &check_deps},
      {.syntax =
           {.name = "archive",
            .help = "archive an asset: it is listed only on request and refuses changes; prints it",
            .positionals = {kAsset}},
       .handler = &archive},
      {.syntax = {.name = "unarchive",
                  .help = "bring an archived asset back; prints it",
                  .positionals = {kAsset}},
       .handler = &unarchive},
  };
}

}  // namespace assets_cli
