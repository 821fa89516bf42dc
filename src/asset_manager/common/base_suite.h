// BaseSuite: the root of the asset records, naming where the suite is kept. A plain value.
#pragma once

#include <tuple>

#include "asset_manager/common/asset_types.h"
#include "utils/record.h"

namespace asset_manager {

struct BaseSuiteSchema;

struct BaseSuite : utils::record::SerializableObject {
  using Schema = BaseSuiteSchema;

  SuiteType suite_type = SuiteType::VAM;

  auto registered() const { return std::tie(suite_type); }
};

struct BaseSuiteSchema : utils::record::CustomSchema<BaseSuite> {
  BaseSuiteSchema();
};

}  // namespace asset_manager
