// The size limit of one websocket frame between the agent and the server, shared by the link
// (which enforces it both ways) and by everything that builds a reply and must know beforehand
// whether it can go out (file actions, image embedding, test-tool answers). Constants only.
#pragma once

#include <cstddef>

namespace agent {

// The largest frame the agent accepts from the server and the largest it sends: a message is held
// whole (and a reply is built whole) in memory, so the bound keeps one message from taking all of
// it. A larger incoming frame breaks the connection; a larger reply is not sent. Whatever would
// make a reply larger is refused before it is read or built.
inline constexpr std::size_t kMaxFrameBytes = 256u * 1024u * 1024u;

// Room left in every reply for what surrounds an action's result: the reply keys, the identity
// record, the echoed message identifier and the indentation of the wire form.
inline constexpr std::size_t kReplyEnvelopeBytes = 1024u * 1024u;

// The most bytes an action's result may take in its wire form.
inline constexpr std::size_t kMaxReplyContentBytes = kMaxFrameBytes - kReplyEnvelopeBytes;

}  // namespace agent
