// The asset manager client's log channel, "versioned-asset-manager", shared by every operation of
// the facade and the download road. Made once on first use; safe from any thread.
#pragma once

#include "utils/log.h"

namespace asset_manager {

const utils::log::Logger& service_logger();

}  // namespace asset_manager
