// The size limit of one websocket frame between the agent and the server, shared by everything
// that builds a reply (file actions, image embedding, test-tool answers) and by the link, which
// refuses larger incoming frames. Constants only.
#pragma once

#include <cstddef>

namespace agent {

// The largest frame the agent takes from the server or sends to it. The server's own limit lies
// above it, and a reply never needs more: suite files, images and tool answers are far smaller.
// Whatever would make a reply larger is refused before it is read or built, so a hostile file
// or answer costs bounded memory and never a frame the server would drop.
inline constexpr std::size_t kMaxFrameBytes = 256u * 1024u * 1024u;

// Room left in every reply for what surrounds an action's result: the reply keys, the identity
// record, the echoed message identifier and the indentation of the wire form.
inline constexpr std::size_t kReplyEnvelopeBytes = 1024u * 1024u;

// The most bytes an action's result may take in its wire form.
inline constexpr std::size_t kMaxReplyContentBytes = kMaxFrameBytes - kReplyEnvelopeBytes;

}  // namespace agent
