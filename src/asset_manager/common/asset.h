// Asset: an asset of the Versioned Asset Manager with its latest version. A plain value.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "asset_manager/common/asset_without_version.h"
#include "asset_manager/common/version_without_asset.h"

namespace asset_manager {

struct AssetSchema;

struct Asset : AssetWithoutVersion {
  using Schema = AssetSchema;

  std::optional<VersionWithoutAsset> latest_version;

  Asset() = default;
  explicit Asset(std::string name_, std::optional<std::string> id_ = std::nullopt,
                 bool is_archived_ = false, AssetType asset_type_ = default_asset_type(),
                 std::optional<VersionWithoutAsset> latest_version_ = std::nullopt,
                 SuiteType suite_type_ = SuiteType::VAM);

  auto registered() const {
    return std::tuple_cat(AssetWithoutVersion::registered(), std::tie(latest_version));
  }
  // "Asset<name>"
  std::string text() const;
};

struct AssetSchema : utils::record::CustomSchema<Asset> {
  AssetSchema();
};

}  // namespace asset_manager
