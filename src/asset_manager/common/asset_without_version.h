// AssetWithoutVersion: an asset of the Versioned Asset Manager without its latest version. A
// plain value.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "asset_manager/common/base_suite.h"

namespace asset_manager {

struct AssetWithoutVersionSchema;

struct AssetWithoutVersion : BaseSuite {
  using Schema = AssetWithoutVersionSchema;

  std::string name;
  std::optional<std::string> id;  // the asset's unique identifier; none for one made in code
  bool is_archived = false;       // archived assets can no longer be downloaded or modified
  AssetType asset_type = default_asset_type();

  AssetWithoutVersion() = default;
  explicit AssetWithoutVersion(std::string name_, std::optional<std::string> id_ = std::nullopt,
                               bool is_archived_ = false,
                               AssetType asset_type_ = default_asset_type(),
                               SuiteType suite_type_ = SuiteType::VAM);

  auto registered() const {
    return std::tuple_cat(BaseSuite::registered(), std::tie(name, id, is_archived, asset_type));
  }
  // "AssetWithoutVersion<name>"
  std::string text() const;
};

// Ordered by name, code point by code point.
bool operator<(const AssetWithoutVersion& a, const AssetWithoutVersion& b);

struct AssetWithoutVersionSchema : utils::record::CustomSchema<AssetWithoutVersion> {
  AssetWithoutVersionSchema();
};

}  // namespace asset_manager
