#include "asset_manager/client/error_handler.h"

#include <exception>
#include <string>

#include "asset_manager/client/exceptions.h"
#include "asset_manager/client/service_log.h"
#include "asset_manager/common/constants.h"
#include "utils/problem.h"
#include "utils/record.h"

namespace asset_manager {

void translate_exception(const utils::http::StatusError& http_error) {
  utils::Problem problem;
  try {
    problem = utils::record::loads<utils::Problem>(http_error.body());
  } catch (const std::exception& error) {
    // Not JSON, or JSON that is not a problem body.
    SPDLOG_LOGGER_ERROR(service_logger(), "Failed to deserialize exception\n{}",
                        utils::log::error_details(error));
    try {
      throw http_error;
    } catch (...) {
      std::throw_with_nested(AssetManagerException(http_error.what()));
    }
  }
  // The status error is the cause of whatever is thrown below.
  try {
    throw http_error;
  } catch (...) {
    const auto& table = ERROR_TO_EXCEPTION_MAP();
    if (problem.type_.has_value()) {
      const auto found = table.find(*problem.type_);
      if (found != table.end()) found->second(problem.detail);
    }
    std::throw_with_nested(AssetManagerException(problem.detail));
  }
}

}  // namespace asset_manager
