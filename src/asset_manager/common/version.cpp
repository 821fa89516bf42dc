#include "asset_manager/common/version.h"

namespace asset_manager {

using namespace utils::record;

Version::Version(std::string name_, AssetWithoutVersion asset_, std::string url_,
                 utils::UtcDateTime created_, std::string user_)
    : VersionWithoutAsset(std::move(name_), std::move(url_), created_, std::move(user_)),
      asset(std::move(asset_)) {}

std::string Version::text() const { return "Version<" + asset.name + ":" + name + ">"; }

bool operator<(const Version& a, const Version& b) {
  if (a.asset.name == b.asset.name) return a.created < b.created;
  return a.asset < b.asset;
}

VersionSchema::VersionSchema()
    : CustomSchema(schema_of<VersionWithoutAsset>(),
                   {field("asset", &Version::asset, nested<AssetWithoutVersion>()).required()}) {}

}  // namespace asset_manager
