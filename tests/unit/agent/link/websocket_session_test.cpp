// The I/O side's own pieces: the bounds of the messages waiting for the main thread, and the
// mend of close codes that the websocket layer refuses although they are registered.
#include "agent/link/websocket_session.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace agent::link_io {
namespace {

// Small bounds: 8 messages, 100 bytes, messages of up to 40 bytes.
constexpr QueueBounds kSmall{.messages = 8, .bytes = 100, .message_bytes = 40};

struct FillCase {
  const char* name;
  std::vector<std::size_t> sizes;  // pushed in order
  std::vector<bool> full;          // the fill reported after each push
};

TEST(EventQueue, FullWhenTheNextMessageCouldPassABound) {
  const FillCase cases[] = {
      // 60 bytes leave room for one of 40; 70 do not.
      {"bytes", {10, 10, 10, 10, 10, 10, 10}, {false, false, false, false, false, false, true}},
      // One message as large as any may be waits, and reading goes on.
      {"one at the size limit", {40}, {false}},
      {"two at the size limit", {40, 40}, {false, true}},
      {"messages",
       {0, 0, 0, 0, 0, 0, 0, 0},
       {false, false, false, false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    EventQueue queue(kSmall);
    std::vector<bool> full;
    for (const std::size_t size : c.sizes)
      full.push_back(queue.push_message(std::string(size, 'm')).full);
    EXPECT_EQ(full, c.full) << c.name;
  }
}

TEST(EventQueue, ReadingResumesOnceAtHalfTheMessagesWithRoomForAnother) {
  EventQueue queue(kSmall);
  int resumed = 0;
  queue.set_room_callback([&] { ++resumed; });
  for (int i = 0; i < 8; ++i) queue.push_message("m");
  std::vector<int> after_pop;
  for (int i = 0; i < 8; ++i) {
    queue.pop();
    after_pop.push_back(resumed);
  }
  // 8 waiting: full. 4 left after the 4th pop: half, and room for another.
  EXPECT_EQ(after_pop, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1}));

  // Full by bytes (75 waiting leave no room for 40): room again once one of them is taken.
  bool full = false;
  for (int i = 0; i < 3; ++i) full = queue.push_message(std::string(25, 'm')).full;
  EXPECT_TRUE(full);
  queue.pop();
  EXPECT_EQ(resumed, 2);
}

// A reader that reads on only while the queue is not full (the session), against a main thread
// that takes messages now and then: whatever the sizes, the queue never holds more than its bounds.
TEST(EventQueue, AReaderThatStopsWhenFullNeverPassesTheBounds) {
  EventQueue queue(kSmall);
  bool paused = false;
  queue.set_room_callback([&] { paused = false; });
  std::size_t waiting = 0, bytes = 0, most_waiting = 0, most_bytes = 0;
  std::vector<std::size_t> sizes_in_queue;
  std::uint32_t random = 12345;
  for (int step = 0; step < 20000; ++step) {
    random = random * 1103515245u + 12345u;
    if (!paused && (random >> 16) % 3 != 0) {
      const std::size_t size = (random >> 8) % (kSmall.message_bytes + 1);
      paused = queue.push_message(std::string(size, 'm')).full;
      sizes_in_queue.push_back(size);
      ++waiting;
      bytes += size;
    } else if (waiting > 0) {
      const Event event = queue.pop();
      ASSERT_EQ(event.text.size(), sizes_in_queue.front());
      sizes_in_queue.erase(sizes_in_queue.begin());
      --waiting;
      bytes -= event.text.size();
    }
    most_waiting = std::max(most_waiting, waiting);
    most_bytes = std::max(most_bytes, bytes);
  }
  EXPECT_LE(most_waiting, kSmall.messages);
  EXPECT_LE(most_bytes, kSmall.bytes);
  EXPECT_GT(most_bytes, kSmall.bytes - kSmall.message_bytes);  // the bound was reached
}

TEST(EventQueue, DroppingMessagesKeepsTheOtherEventsAndReportsRoom) {
  EventQueue queue(kSmall);
  int resumed = 0;
  queue.set_room_callback([&] { ++resumed; });
  queue.push({Event::kOpened, {}});
  for (int i = 0; i < 8; ++i) queue.push_message("m");
  queue.push({Event::kError, "broken"});
  EXPECT_EQ(queue.drop_messages(), 8u);
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(queue.pop().kind, Event::kOpened);
  const Event error = queue.pop();
  EXPECT_EQ(error.kind, Event::kError);
  EXPECT_EQ(error.text, "broken");
  EXPECT_FALSE(queue.push_message(std::string(40, 'm')).full);
}

// ---- close codes -------------------------------------------------------------------------------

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
