// VersionDependency: `version` depends on `depends_on_version`, a version of another asset. A
// plain value.
#pragma once

#include <tuple>

#include "asset_manager/common/version.h"

namespace asset_manager {

struct VersionDependencySchema;

struct VersionDependency : utils::record::SerializableObject {
  using Schema = VersionDependencySchema;

  Version version;
  Version depends_on_version;

  auto registered() const { return std::tie(version, depends_on_version); }
};

struct VersionDependencySchema : utils::record::CustomSchema<VersionDependency> {
  VersionDependencySchema();
};

}  // namespace asset_manager
