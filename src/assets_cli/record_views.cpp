#include "assets_cli/record_views.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "asset_manager/common/records.h"

namespace assets_cli {
namespace {

using asset_manager::Asset;
using asset_manager::Version;

template <class E, std::size_t N>
std::string json_value_of(const utils::record::EnumMember<E> (&members)[N], E value) {
  for (const auto& member : members) {
    if (member.member == value) return std::string(member.value);
  }
  return "?";
}

std::string type_text(asset_manager::AssetType type) {
  return json_value_of(asset_manager::kAssetTypeMembers, type);
}

std::string suite_text(asset_manager::SuiteType type) {
  return json_value_of(asset_manager::kSuiteTypeMembers, type);
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace

Table assets_table(const std::vector<Asset>& assets) {
  Table table{.columns = {"NAME", "TYPE", "SUITE", "ARCHIVED", "LATEST"}, .rows = {}};
  for (const Asset& asset : assets) {
    table.rows.push_back({asset.name, type_text(asset.asset_type), suite_text(asset.suite_type),
                          yes_no(asset.is_archived),
                          asset.latest_version ? asset.latest_version->name : "-"});
  }
  return table;
}

Table versions_table(const std::vector<Version>& versions) {
  Table table{.columns = {"NAME", "CREATED", "USER", "URL"}, .rows = {}};
  for (const Version& version : versions) {
    table.rows.push_back({version.name, version.created.iso_text(), version.user, version.url});
  }
  return table;
}

Table linked_versions_table(const std::vector<Version>& versions) {
  Table table{.columns = {"ASSET", "VERSION", "CREATED", "USER", "URL"}, .rows = {}};
  for (const Version& version : versions) {
    table.rows.push_back(
        {version.asset.name, version.name, version.created.iso_text(), version.user, version.url});
  }
  return table;
}

Table scripts_table(const std::vector<asset_manager::VersionScripts>& listing) {
  Table table{.columns = {"ASSET", "VERSION", "SCRIPT"}, .rows = {}};
  for (const auto& entry : listing) {
    // A loaded record always has both (its schema refuses one without).
    if (!entry.version || !entry.scripts) continue;
    for (const std::string& script : *entry.scripts) {
      table.rows.push_back({entry.version->asset.name, entry.version->name, script});
    }
  }
  return table;
}

Fields asset_fields(const Asset& asset) {
  Fields fields = {
      {"name", asset.name},
      {"id", asset.id.value_or("-")},
      {"type", type_text(asset.asset_type)},
      {"suite", suite_text(asset.suite_type)},
      {"archived", yes_no(asset.is_archived)},
  };
  if (asset.latest_version) {
    const auto& latest = *asset.latest_version;
    fields.insert(fields.end(), {{"latest_version", latest.name},
                                 {"latest_created", latest.created.iso_text()},
                                 {"latest_user", latest.user},
                                 {"latest_url", latest.url}});
  } else {
    fields.emplace_back("latest_version", "-");
  }
  return fields;
}

Fields version_fields(const Version& version) {
  return {
      {"asset", version.asset.name}, {"asset_id", version.asset.id.value_or("-")},
      {"name", version.name},        {"created", version.created.iso_text()},
      {"user", version.user},        {"url", version.url},
  };
}

Fields lock_fields(const asset_manager::Lock& lock) {
  return {
      {"asset", lock.asset_name},           {"user", lock.user},
      {"created", lock.created.iso_text()}, {"last_accessed", lock.last_accessed.iso_text()},
      {"expires", lock.expires.iso_text()}, {"expired", yes_no(lock.has_expired())},
  };
}

Fields dependency_fields(const asset_manager::VersionDependency& dependency) {
  const Version& from = dependency.version;
  const Version& to = dependency.depends_on_version;
  return {
      {"asset", from.asset.name},
      {"version", from.name},
      {"url", from.url},
      {"depends_on_asset", to.asset.name},
      {"depends_on_version", to.name},
      {"depends_on_url", to.url},
  };
}

Fields json_fields(const utils::OrderedJson& value) {
  if (!value.is_object()) return {{"value", utils::compact_text(value)}};
  Fields fields;
  for (const auto& [key, member] : value.items()) {
    fields.emplace_back(
        key, member.is_string() ? member.get<std::string>() : utils::compact_text(member));
  }
  return fields;
}

}  // namespace assets_cli
