// The I/O side's own piece: the mend of close codes that the websocket layer refuses although
// they are registered.
#include "agent/link/websocket_session.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::link_io {
namespace {

const std::string kUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// One unmasked frame as a server sends it (`masked` sets the mask bit and a zero key).
std::string frame(std::uint8_t opcode, const std::string& payload, bool masked = false) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  if (masked) out += std::string(4, '\0');
  return out + payload;
}

std::string close_payload(std::uint16_t code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// `stream` through a mend in reads of `chunk` bytes; what the websocket layer then gets.
std::string mended(std::string stream, std::size_t chunk, CloseCodeMend& mend) {
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    mend.scan(reinterpret_cast<unsigned char*>(stream.data() + at),
              std::min(chunk, stream.size() - at));
  }
  return stream;
}

TEST(CloseCodeMend, RewritesOnlyTheRefusedCodeWhereverTheReadsSplitTheStream) {
  // Payloads that look like a close frame with 1014 must stay as they are.
  const std::string lookalike = frame(0x8, close_payload(1014));
  const std::string before =
      kUpgradeAnswer + frame(0x1, "hello") + frame(0x1, lookalike + std::string(300, 'a')) +
      frame(0x2, std::string(70000, 'b') + lookalike) + frame(0x9, lookalike) + frame(0x0, "");
  const std::string close = frame(0x8, close_payload(1014, "bad gateway"));
  std::string expected_close = close;
  expected_close[3] = static_cast<char>(kMendedCloseCode & 0xff);
  for (const std::size_t chunk : {1ul, 2ul, 3ul, 5ul, 7ul, 64ul, 4096ul, 1ul << 20}) {
    CloseCodeMend mend;
    EXPECT_EQ(mended(before + close, chunk, mend), before + expected_close) << chunk;
    EXPECT_EQ(mend.mended_code(), 1014) << chunk;
  }
}

TEST(CloseCodeMend, LeavesStreamsWithoutARefusedCodeAlone) {
  const std::string cases[] = {
      kUpgradeAnswer + frame(0x8, close_payload(1000, "bye")),
      kUpgradeAnswer + frame(0x8, close_payload(1013)),
      kUpgradeAnswer + frame(0x8, ""),
      kUpgradeAnswer + frame(0x8, std::string(1, '\x03')),  // refused by the websocket layer
      // A server's frames are never masked: after one, nothing is mended.
      kUpgradeAnswer + frame(0x1, "x", true) + frame(0x8, close_payload(1014)),
      // Until the upgrade answer has ended, nothing is a frame.
      "HTTP/1.1 101 Switching Protocols\r\nX: " + frame(0x8, close_payload(1014)) + "\r\n\r\n",
  };
  for (const std::string& stream : cases) {
    CloseCodeMend mend;
    EXPECT_EQ(mended(stream, 1, mend), stream);
    EXPECT_EQ(mend.mended_code(), std::nullopt);
  }
}

// The close codes a server may send (IANA's registry: 1004 is reserved; 1005, 1006 and 1015 never
// go on the wire; 1016-2999 are unassigned; 3000-4999 are for libraries and applications).
bool may_be_sent(std::uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// After the mend the websocket layer takes every code a server may send as a close, and still
// refuses those it must (up to 4999; what lies beyond the registry's ranges, Beast takes, and the
// mend leaves that be).
TEST(CloseCodeMend, TheWebsocketLayerThenAcceptsExactlyTheCodesAServerMaySend) {
  std::vector<std::uint32_t> wrong;
  for (std::uint32_t code = 0; code < 5000; ++code) {
    std::string stream =
        kUpgradeAnswer + frame(0x8, close_payload(static_cast<std::uint16_t>(code), "why"));
    CloseCodeMend mend;
    stream = mended(std::move(stream), stream.size(), mend);
    const std::string payload = stream.substr(kUpgradeAnswer.size() + 2);
    boost::beast::websocket::close_reason reason;
    boost::beast::error_code ec;
    boost::beast::websocket::detail::read_close(
        reason, boost::asio::buffer(payload.data(), payload.size()), ec);
    if (!ec != may_be_sent(code)) wrong.push_back(code);
  }
  EXPECT_EQ(wrong, std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace agent::link_io
