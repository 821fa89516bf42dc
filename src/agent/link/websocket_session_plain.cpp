// The plain (ws://) session's own translation unit, compiled apart from the TLS one.
#include "agent/link/websocket_session_impl.h"

namespace agent::link_io {

std::unique_ptr<Session> make_plain_session(net::io_context& ioc, Target target,
                                            LinkTimings timings, EventQueue& events,
                                            std::atomic<bool>& open) {
  return std::make_unique<SessionImpl<false>>(ioc, nullptr, std::move(target), timings, events,
                                              open);
}

}  // namespace agent::link_io
