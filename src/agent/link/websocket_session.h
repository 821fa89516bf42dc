// The I/O side of one websocket connection, shared by the connection and its two session
// kinds (TLS and plain, compiled in separate translation units because each instantiation of the
// Beast stream is heavy). Internal to the link. Event queue: any thread; sessions: I/O thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct Event {
  // kStop: the agent is stopping; it goes ahead of the messages waiting (see push_first).
  enum Kind { kOpened, kMessage, kError, kClosed, kStop } kind;
  std::string text;
  // A kError about the proxy (unreachable, refused the tunnel, unusable setting): the agent can
  // do nothing about it but tell, so it is logged as an error.
  bool proxy = false;
};

// Close codes the agent sends: 1000 when the server asked the agent to close, 1001 when the agent
// itself is going away (stopped by a signal).
enum class CloseCode : std::uint16_t { kNormal = 1000, kGoingAway = 1001 };

// Bounds of the messages waiting for the main thread. A long command (a script of minutes) holds
// the main thread while the server goes on sending: further commands, a file of a hundred MB. The
// I/O thread goes on reading all the while, because the server's pings sit behind those messages
// in the stream and only a pending read answers them: a server whose ping goes unanswered closes
// the link (Python's `websockets` after 20 s by default, with 1011), and the replies and the
// command's result are lost with it. So the bounds lie far beyond what a server sends while one
// command runs and only stop a flood:
// - bytes: reading goes on while a message at the frame limit still fits below
//   kMaxQueuedMessageBytes, so at most that many bytes wait whatever the server sends, and one
//   message at the frame limit can wait without stopping the pongs;
// - messages: a server sends one command at a time in normal use, a dozen while a long script
//   runs; each waiting message costs a little beyond its text.
// Past either bound reading pauses (TCP then holds the server back, and its pings go unanswered:
// logged as a WARNING) until the main thread has taken half of the messages and a message at the
// frame limit fits again. Nothing is dropped: the bounds only decide when reading pauses. Beside
// the queue the I/O thread holds the one message it is reading (at most kMaxIncomingMessageBytes).
inline constexpr std::size_t kMaxQueuedMessages = 4096;
inline constexpr std::size_t kMaxQueuedMessageBytes = 2 * kMaxIncomingMessageBytes;
static_assert(kMaxQueuedMessageBytes - kMaxIncomingMessageBytes >= kMaxIncomingMessageBytes,
              "a message at the frame limit must wait without pausing the reading");

// The bounds above; tests give smaller ones.
struct QueueBounds {
  std::size_t messages = kMaxQueuedMessages;
  std::size_t bytes = kMaxQueuedMessageBytes;
  std::size_t message_bytes = kMaxIncomingMessageBytes;  // the largest message the reader takes
};

// Hand-over from the I/O thread to the thread inside `WebSocketConnection::run`. Other events
// always go in; messages are bounded as said above. Any thread.
class EventQueue {
 public:
  // How full the queue is after a message went in.
  struct Fill {
    bool full = false;  // the reader should pause until the room callback runs
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

  explicit EventQueue(QueueBounds bounds = {}) : bounds_(bounds) {}

  // Called on the popping thread, outside the lock, once the queue has room again after a push
  // reported it full. Set before any other thread uses the queue.
  void set_room_callback(std::function<void()> callback) { on_room_ = std::move(callback); }

  void push(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  // Ahead of every waiting event: what the popping thread must see before the next message.
  void push_first(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_front(std::move(event));
    }
    ready_.notify_one();
  }
  // Always takes the message (it has been read already). The reader reads on only while the
  // result is not full, so that the queue never holds more than the bounds.
  Fill push_message(std::string text) {
    Fill fill;
    {
      std::lock_guard lock(mutex_);
      ++messages_;
      bytes_ += text.size();
      events_.push_back({Event::kMessage, std::move(text)});
      full_ = full_ || !fits_another();
      fill = {.full = full_, .messages = messages_, .bytes = bytes_};
    }
    ready_.notify_one();
    return fill;
  }
  Event pop() {
    bool room = false;
    Event event;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !events_.empty(); });
      event = std::move(events_.front());
      events_.pop_front();
      if (event.kind == Event::kMessage) forget(event.text.size());
      room = take_room();
    }
    if (room && on_room_) on_room_();
    return event;
  }
  // Removes the messages waiting in the queue (the other events stay, in order); their count.
  std::size_t drop_messages() {
    std::size_t dropped = 0;
    bool room = false;
    {
      std::lock_guard lock(mutex_);
      dropped = std::erase_if(events_, [](const Event& e) { return e.kind == Event::kMessage; });
      messages_ = 0;
      bytes_ = 0;
      room = take_room();
    }
    if (room && on_room_) on_room_();
    return dropped;
  }

 private:
  // Callers hold mutex_.
  void forget(std::size_t size) {
    --messages_;
    bytes_ -= size;
  }
  // Whether one more message, as large as any may be, stays within both bounds.
  bool fits_another() const {
    return messages_ < bounds_.messages && bytes_ + bounds_.message_bytes <= bounds_.bytes;
  }
  // Whether a full queue has just drained to half of its messages with room for a message at the
  // frame limit (then it is no longer full).
  bool take_room() {
    if (!full_ || messages_ > bounds_.messages / 2 || !fits_another()) return false;
    full_ = false;
    return true;
  }

  const QueueBounds bounds_;
  std::function<void()> on_room_;
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_:
  std::deque<Event> events_;
  std::size_t messages_ = 0;  // kMessage events in events_
  std::size_t bytes_ = 0;     // their text
  bool full_ = false;         // a push reported the queue full; no room reported since
};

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
