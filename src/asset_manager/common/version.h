// Version: one version of an asset, with its asset. A plain value.
#pragma once

#include <string>
#include <tuple>

#include "asset_manager/common/asset_without_version.h"
#include "asset_manager/common/version_without_asset.h"

namespace asset_manager {

struct VersionSchema;

struct Version : VersionWithoutAsset {
  using Schema = VersionSchema;

  AssetWithoutVersion asset;

  Version() = default;
  Version(std::string name_, AssetWithoutVersion asset_, std::string url_,
          utils::UtcDateTime created_, std::string user_);

  auto registered() const {
    return std::tuple_cat(VersionWithoutAsset::registered(), std::tie(asset));
  }
  // "Version<asset name:version name>"
  std::string text() const;
};

// Versions of one asset (same asset name) by creation time, else by asset name: sorting groups
// versions by asset and orders each group from oldest to newest.
bool operator<(const Version& a, const Version& b);

struct VersionSchema : utils::record::CustomSchema<Version> {
  VersionSchema();
};

}  // namespace asset_manager
