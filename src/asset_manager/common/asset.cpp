#include "asset_manager/common/asset.h"

namespace asset_manager {

using namespace utils::record;

Asset::Asset(std::string name_, std::optional<std::string> id_, bool is_archived_,
             AssetType asset_type_, std::optional<VersionWithoutAsset> latest_version_,
             SuiteType suite_type_)
    : AssetWithoutVersion(std::move(name_), std::move(id_), is_archived_, asset_type_, suite_type_),
      latest_version(std::move(latest_version_)) {}

std::string Asset::text() const { return "Asset<" + name + ">"; }

AssetSchema::AssetSchema()
    : CustomSchema(schema_of<AssetWithoutVersion>(),
                   {field("latest_version", &Asset::latest_version, nested<VersionWithoutAsset>())
                        .required()}) {}

}  // namespace asset_manager
