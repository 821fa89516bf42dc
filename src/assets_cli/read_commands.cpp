#include "assets_cli/read_commands.h"

#include <optional>
#include <string>

#include "asset_manager/client/asset_manager.h"
#include "assets_cli/output.h"
#include "assets_cli/record_views.h"
#include "assets_cli/result_output.h"

namespace assets_cli {
namespace {

namespace am = asset_manager;
using cli::OptionKind;

const std::string& asset_arg(const CommandContext& c) { return c.command.argument("ASSET"); }
const std::string& version_arg(const CommandContext& c) { return c.command.argument("VERSION"); }

// "all" lists assets of every suite type: the query then leaves the key out.
std::optional<am::SuiteType> suite_type_of(const std::optional<std::string>& text) {
  if (text == "GIT") return am::SuiteType::GIT;
  if (text == "all") return std::nullopt;
  return am::SuiteType::VAM;
}

void ping(CommandContext& c) {
  // ping is not wrapped by the facade: translate here so its failures are the family's too.
  const utils::OrderedJson answer = am::translate_exceptions([&] { return c.vam.ping(); });
  present(c.output, answer, [&] { return render_fields(json_fields(answer)); });
}

void list(CommandContext& c) {
  const am::AssetListQuery query{
      .include_archived = c.command.flag("archived"),
      .asset_name = c.command.text("name"),
      .asset_type_name = c.command.text("type"),
      .suite_type = suite_type_of(c.command.text("suite_type")),
  };
  present_list(c.output, c.vam.list_assets(query), &assets_table);
}

void show(CommandContext& c) {
  present_record(c.output, c.vam.get_asset(asset_arg(c)), &asset_fields);
}

void versions(CommandContext& c) {
  present_list(c.output, c.vam.list_asset_versions(asset_arg(c)), &versions_table);
}

void version(CommandContext& c) {
  present_record(c.output, c.vam.get_asset_version(asset_arg(c), version_arg(c)), &version_fields);
}

void latest(CommandContext& c) {
  present_record(c.output, c.vam.get_latest_asset_version(asset_arg(c)), &version_fields);
}

void lock_info(CommandContext& c) {
  present_record(c.output, c.vam.get_asset_lock_details(asset_arg(c)), &lock_fields);
}

void deps(CommandContext& c) {
  present_list(c.output, c.vam.list_dependencies(asset_arg(c), version_arg(c)),
               &linked_versions_table);
}

void dependants(CommandContext& c) {
  present_list(c.output, c.vam.list_dependants(asset_arg(c), version_arg(c)),
               &linked_versions_table);
}

// The bytes go out unchanged whatever --json says: a file is no record.
void cat(CommandContext& c) {
  const std::string content = am::translate_exceptions(
      [&] { return c.vam.get_latest_version_file(asset_arg(c), c.command.argument("PATH")); });
  c.output.write(content);
}

void scripts(CommandContext& c) {
  const auto listing =
      am::translate_exceptions([&] { return c.vam.get_latest_version_scripts(asset_arg(c)); });
  present_list(c.output, listing, &scripts_table);
}

const cli::PositionalSpec kAsset{.name = "ASSET", .help = "the asset's name"};
const cli::PositionalSpec kVersion{.name = "VERSION", .help = "the version's name"};

std::vector<cli::OptionSpec> list_options() {
  using K = OptionKind;
  return {
      {.names = {"--archived"},
       .dest = "archived",
       .kind = K::kStoreTrue,
       .help = "include archived assets",
       .default_value = false},
      {.names = {"--name"},
       .dest = "name",
       .kind = K::kText,
       .help = "only assets whose name contains this text"},
      {.names = {"--type"},
       .dest = "type",
       .kind = K::kText,
       .help = "only assets of this type: \"VLF Suite\" or \"Generic\""},
      {.names = {"--suite-type"},
       .dest = "suite_type",
       .kind = K::kText,
       .help = "only assets kept this way: VAM (default), GIT, or all",
       .default_value = std::string("VAM"),
       .choices = {"VAM", "GIT", "all"}},
  };
}

}  // namespace

std::vector<CommandEntry> read_commands() {
  return {
      {.syntax = {.name = "ping",
                  .help = "check that the asset manager answers; prints its answer"},
       .handler = &ping},
      {.syntax = {.name = "list",
                  .help = "list assets: NAME, TYPE, SUITE, ARCHIVED, LATEST",
                  .options = list_options()},
       .handler = &list},
      {.syntax = {.name = "show",
                  .help = "show an asset and its latest version",
                  .positionals = {kAsset}},
       .handler = &show},
      {.syntax = {.name = "versions",
                  .help = "list an asset's versions: NAME, CREATED, USER, URL",
                  .positionals = {kAsset}},
       .handler = &versions},
      {.syntax = {.name = "version",
                  .help = "show one version of an asset",
                  .positionals = {kAsset, kVersion}},
       .handler = &version},
      {.syntax = {.name = "latest",
                  .help = "show an asset's latest version",
                  .positionals = {kAsset}},
       .handler = &latest},
      {.syntax = {.name = "lock-info",
                  .help = "show who holds an asset's lock and until when",
                  .positionals = {kAsset}},
       .handler = &lock_info},
      {.syntax = {.name = "deps",
                  .help = "list the versions that a version depends on",
                  .positionals = {kAsset, kVersion}},
       .handler = &deps},
      {.syntax = {.name = "dependants",
                  .help = "list the versions that depend on a version",
                  .positionals = {kAsset, kVersion}},
       .handler = &dependants},
      {.syntax = {.name = "cat",
                  .help =
                      "write a file of an asset's latest version to standard output, byte for byte",
                  .positionals = {kAsset,
                                  {.name = "PATH",
                                   .help = "the file's path inside the asset, with \"/\""}}},
       .handler = &cat},
      {.syntax =
           {.name = "scripts",
            .help =
                "list the scripts of an asset's latest version and of the versions it depends on",
            .positionals = {kAsset}},
       .handler = &scripts},
  };
}

}  // namespace assets_cli
