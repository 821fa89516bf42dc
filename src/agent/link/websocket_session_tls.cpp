// The TLS session's own translation unit: the Beast stream over TLS is the heaviest template of
// the program, so it compiles apart from the plain one.
#include "agent/link/websocket_session_impl.h"

namespace agent::link_io {

std::unique_ptr<Session> make_tls_session(net::io_context& ioc, ssl::context& tls, Target target,
                                          LinkTimings timings, EventQueue& events,
                                          std::atomic<bool>& open) {
  return std::make_unique<SessionImpl<true>>(ioc, &tls, std::move(target), timings, events, open);
}

}  // namespace agent::link_io
