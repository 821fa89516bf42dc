#include "asset_manager/common/base_suite.h"

namespace asset_manager {

using namespace utils::record;

BaseSuiteSchema::BaseSuiteSchema()
    : CustomSchema(
          {field("suite_type", &BaseSuite::suite_type, suite_type_field_kind()).required()}) {}

}  // namespace asset_manager
