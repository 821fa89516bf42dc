// The size limit of one websocket frame, shared by the link (which enforces it) and by whatever
// builds a reply and must know beforehand whether it can go out. A constant: any thread.
#pragma once

#include <cstddef>

namespace agent {

// The largest frame the agent accepts from the server and the largest it sends: a message is held
// whole (and a reply is built whole) in memory, so the bound keeps one message from taking all of
// it. A larger incoming frame breaks the connection; a larger reply is not sent.
inline constexpr std::size_t kMaxFrameBytes = 256u * 1024u * 1024u;

}  // namespace agent
