// The I/O side of one websocket connection, shared by the connection and its two session
// kinds (TLS and plain, compiled in separate translation units because each instantiation of the
// Beast stream is heavy). Internal to the link. Sessions and the close-code mend: the I/O thread;
// the events they hand on go through the thread-safe EventQueue (agent/link/event_queue.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/link/event_queue.h"
#include "agent/link/socks5.h"
#include "agent/link/websocket_connection.h"
#include "utils/text.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace agent::link_io {

// Whether a message read from the server may be handed on. The websocket layer checks text
// messages as UTF-8, but lets one through whose last character is cut off when its final fragment
// is empty; such a message breaks the connection, as any other text that is not UTF-8 does.
inline bool may_hand_on(bool is_text, std::string_view message) {
  return !is_text || !utils::text::first_invalid_utf8(message);
}

// Close codes the agent sends: 1000 when the server asked the agent to close, 1001 when the agent
// itself is going away (stopped by a signal).
enum class CloseCode : std::uint16_t { kNormal = 1000, kGoingAway = 1001 };

// Close codes registered with IANA that a server may send but Boost.Beast 1.74 refuses: it lists
// 1014 (Bad Gateway) as reserved and would answer such a close with 1002 "reason code was
// invalid", failing a server that did nothing wrong. 1015 stays refused: it never goes on the
// wire.
inline constexpr std::uint16_t kCodesBeastRefuses[] = {1014};
// The code that takes the place of one of them, so the close is answered as a close: the agent's
// answer is then 1000 (Beast echoes the code it read). It shares its high byte with each of them.
inline constexpr std::uint16_t kMendedCloseCode = 1000;
constexpr bool shares_high_byte(std::uint16_t code) { return code >> 8 == kMendedCloseCode >> 8; }
static_assert([] {
  for (const std::uint16_t code : kCodesBeastRefuses) {
    if (!shares_high_byte(code)) return false;
  }
  return true;
}());

// Follows the server's side of one connection below the websocket layer (the upgrade answer, then
// frame by frame) and rewrites, in place, the status code of a close frame that is one of
// kCodesBeastRefuses to kMendedCloseCode. Only the code's low byte changes, so no byte ever
// needs holding back when the two bytes come in different reads. A server's frames are never
// masked; at a masked one (which the websocket layer refuses) it stops looking. One connection;
// not thread-safe (the I/O thread).
class CloseCodeMend {
 public:
  // Looks at the next `size` bytes from the server, in order, and mends them in place.
  void scan(unsigned char* bytes, std::size_t size);
  // The code the server sent, once a close frame of it has been mended.
  std::optional<std::uint16_t> mended_code() const { return mended_code_; }

 private:
  enum class Step : std::uint8_t {
    kUpgradeAnswer,   // up to the blank line that ends the HTTP answer
    kHead,            // the two first bytes of a frame
    kExtendedLength,  // 2 or 8 bytes of payload length
    kCodeHigh,        // a close frame's status code
    kCodeLow,
    kPayload,
    kOff,
  };
  void on_head();
  void on_length();

  Step step_ = Step::kUpgradeAnswer;
  std::uint8_t blank_line_matched_ = 0;  // bytes of "\r\n\r\n" seen at the answer's end
  std::uint8_t head_[2] = {};
  std::uint8_t head_bytes_ = 0;
  std::uint8_t length_bytes_left_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint8_t code_high_ = 0;
  std::optional<std::uint16_t> mended_code_;
};

// The proxy that a connection tunnels through: an HTTP proxy (CONNECT) or, when `socks5` is set,
// a SOCKS5 proxy (its own handshake, which carries the credentials itself).
struct ProxyHop {
  std::string host;  // without brackets
  std::string port;
  std::string address;          // "host:port", how log lines and errors name the proxy
  std::string authorization{};  // "Basic ..." or empty; a secret: never logged
  std::optional<Socks5Proxy> socks5{};
};

// Where to connect: from the identity's host (host, optional ":port", IPv6 literals in
// brackets) and TLS choice, and the proxy on the way when there is one.
struct Target {
  bool tls = false;
  std::string host_header;  // `host` as given, sent in the upgrade request
  std::string host;         // without brackets and port
  std::string port;
  std::optional<ProxyHop> proxy{};
};

// One outgoing frame: its text, and how the log names it should it be dropped. Long strings of the
// message (base64 results and images of megabytes) are not copied into `text`: `borrowed` places
// each, in order, at its offset of `text`, and `owner` keeps the message that holds them.
struct OutgoingFrame {
  std::string text;
  std::string label;
  std::vector<std::pair<std::size_t, std::string_view>> borrowed{};
  std::shared_ptr<const void> owner{};
};

// Logs one frame that will never be sent, with the reason (an ERROR line; the frame's text is not
// shown: it may be large or hold file contents). Any thread.
void log_dropped_frame(const OutgoingFrame& frame, std::string_view reason);

// The I/O side of one connection. Every member function runs on the I/O thread (the
// io_context has that one thread, so it is the strand); `write` and `close` reach it by post.
// Every frame given to `write` is either sent or logged with log_dropped_frame.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  // Reads on after the event queue paused reading; nothing when it is not paused.
  virtual void resume_reading() = 0;
  virtual void write(OutgoingFrame frame) = 0;
  // Sends the frames already queued, then the close frame with `code`.
  virtual void close(CloseCode code) = 0;
};

// The session of a wss:// connection; `tls` must outlive it.
std::unique_ptr<Session> make_tls_session(boost::asio::io_context& ioc,
                                          boost::asio::ssl::context& tls, Target target,
                                          LinkTimings timings, EventQueue& events,
                                          std::atomic<bool>& open);
// The session of a ws:// connection.
std::unique_ptr<Session> make_plain_session(boost::asio::io_context& ioc, Target target,
                                            LinkTimings timings, EventQueue& events,
                                            std::atomic<bool>& open);

}  // namespace agent::link_io
