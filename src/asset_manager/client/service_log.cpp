#include "asset_manager/client/service_log.h"

#include <string>

#include "asset_manager/common/constants.h"

namespace asset_manager {

const utils::log::Logger& service_logger() {
  static const utils::log::Logger instance = utils::log::get(std::string(SERVICE_NAME));
  return instance;
}

}  // namespace asset_manager
