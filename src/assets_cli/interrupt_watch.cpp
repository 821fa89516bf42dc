#include "assets_cli/interrupt_watch.h"

#include "asset_manager/client/cancellation.h"
#include "asset_manager/client/rest_client.h"
#include "utils/log.h"

namespace assets_cli {

InterruptWatch::InterruptWatch(asset_manager::Cancellation& cancellation,
                               asset_manager::AssetManagerClient& client)
    : client_(client),
      watch_(
          [&cancellation](int) {
            utils::log::set_thread_name("InterruptWatch");
            cancellation.cancel();
          },
          platform::RepeatedSignal::kDefaultAction) {
  // Set only once the handlers are in: a constructor that throws leaves the client as it was.
  client_.set_stop_check(cancellation.stop_check());
}

InterruptWatch::~InterruptWatch() { client_.set_stop_check(nullptr); }

}  // namespace assets_cli
