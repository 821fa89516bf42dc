// VersionWithoutAsset: one version of an asset, without the asset. A plain value.
#pragma once

#include <string>
#include <tuple>

#include "utils/record.h"
#include "utils/utc_datetime.h"

namespace asset_manager {

struct VersionWithoutAssetSchema;

struct VersionWithoutAsset : utils::record::SerializableObject {
  using Schema = VersionWithoutAssetSchema;

  std::string name;
  std::string url;  // absolute, or relative beginning with "/"
  utils::UtcDateTime created;
  std::string user;  // who created the version

  VersionWithoutAsset() = default;
  VersionWithoutAsset(std::string name_, std::string url_, utils::UtcDateTime created_,
                      std::string user_);

  auto registered() const { return std::tie(name, url, created, user); }

  // The part of `url` after its last "/" (all of it when it holds none).
  std::string id() const;
  // `url` without its first character, normalised as a local path ("." and "x/.." elements and
  // repeated separators removed, platform separators); "." when nothing is left.
  std::string relative_path() const;
  // "VersionWithoutAsset<name>"
  std::string text() const;
};

// Ordered by creation time.
bool operator<(const VersionWithoutAsset& a, const VersionWithoutAsset& b);

struct VersionWithoutAssetSchema : utils::record::CustomSchema<VersionWithoutAsset> {
  VersionWithoutAssetSchema();
};

}  // namespace asset_manager
