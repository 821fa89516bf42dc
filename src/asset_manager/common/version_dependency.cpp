#include "asset_manager/common/version_dependency.h"

namespace asset_manager {

using namespace utils::record;

VersionDependencySchema::VersionDependencySchema()
    : CustomSchema(
          {field("version", &VersionDependency::version, nested<Version>()).required(),
           field("depends_on_version", &VersionDependency::depends_on_version, nested<Version>())
               .required()}) {}

}  // namespace asset_manager
