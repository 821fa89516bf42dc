#include "assets_cli/interrupt_watch.h"

#include "asset_manager/client/cancellation.h"
#include "utils/log.h"

namespace assets_cli {

InterruptWatch::InterruptWatch(asset_manager::Cancellation& cancellation)
    : watch_(
          [&cancellation](int) {
            utils::log::set_thread_name("InterruptWatch");
            cancellation.cancel();
          },
          platform::RepeatedSignal::kDefaultAction) {}

}  // namespace assets_cli
