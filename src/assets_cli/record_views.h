// The readable forms of the asset manager's records: which fields a person sees, in which order
// and under which heading. Pure functions; safe from any thread.
#pragma once

#include <vector>

#include "asset_manager/common/records.h"
#include "assets_cli/output.h"
#include "utils/json_text.h"

namespace assets_cli {

// NAME, TYPE, SUITE, ARCHIVED, LATEST ("-" for an asset without a latest version).
Table assets_table(const std::vector<asset_manager::Asset>& assets);
// Versions of one asset: NAME, CREATED, USER, URL.
Table versions_table(const std::vector<asset_manager::Version>& versions);
// Versions of any assets (dependencies, dependants): ASSET, VERSION, CREATED, USER, URL.
Table linked_versions_table(const std::vector<asset_manager::Version>& versions);
// One row per script: ASSET, VERSION, SCRIPT.
Table scripts_table(const std::vector<asset_manager::VersionScripts>& listing);

Fields asset_fields(const asset_manager::Asset& asset);
Fields version_fields(const asset_manager::Version& version);
Fields lock_fields(const asset_manager::Lock& lock);
// asset, version, url, then depends_on_asset, depends_on_version, depends_on_url.
Fields dependency_fields(const asset_manager::VersionDependency& dependency);
// An object's members (texts as they are, other values as compact JSON); any other value as
// one "value" field.
Fields json_fields(const utils::OrderedJson& value);

}  // namespace assets_cli
