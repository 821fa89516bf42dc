#include "asset_manager/common/asset_without_version.h"

namespace asset_manager {

using namespace utils::record;

AssetWithoutVersion::AssetWithoutVersion(std::string name_, std::optional<std::string> id_,
                                         bool is_archived_, AssetType asset_type_,
                                         SuiteType suite_type_)
    : name(std::move(name_)),
      id(std::move(id_)),
      is_archived(is_archived_),
      asset_type(asset_type_) {
  suite_type = suite_type_;
}

std::string AssetWithoutVersion::text() const { return "AssetWithoutVersion<" + name + ">"; }

bool operator<(const AssetWithoutVersion& a, const AssetWithoutVersion& b) {
  return a.name < b.name;
}

AssetWithoutVersionSchema::AssetWithoutVersionSchema()
    : CustomSchema(schema_of<BaseSuite>(),
                   {field("name", &AssetWithoutVersion::name, text()).required(),
                    field("id", &AssetWithoutVersion::id, text()).required(),
                    field("is_archived", &AssetWithoutVersion::is_archived, boolean()),
                    field("asset_type", &AssetWithoutVersion::asset_type, asset_type_field_kind())
                        .required()}) {}

}  // namespace asset_manager
