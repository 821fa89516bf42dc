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

// Bounds of the messages waiting for the main thread. A long command holds the main thread while
// the server may keep sending; past either bound the I/O thread stops reading from the socket
// (TCP then holds the server back) until the main thread has taken half of them. Nothing is
// dropped: the bounds only decide when reading pauses. The server sends one command at a time in
// normal use, so 32 waiting messages mean it is far ahead; 16 MiB keeps the backlog small next to
// the one message of up to kMaxFrameBytes that may always be in hand.
inline constexpr std::size_t kMaxQueuedMessages = 32;
inline constexpr std::size_t kMaxQueuedMessageBytes = 16u * 1024u * 1024u;

// Hand-over from the I/O thread to the thread inside `WebSocketConnection::run`. Other events
// always go in; messages are bounded as said above.
class EventQueue {
 public:
  // How full the queue is after a message went in.
  struct Fill {
    bool full = false;  // the reader should pause until the room callback runs
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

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
  // Always takes the message (it has been read already).
  Fill push_message(std::string text) {
    Fill fill;
    {
      std::lock_guard lock(mutex_);
      ++messages_;
      bytes_ += text.size();
      events_.push_back({Event::kMessage, std::move(text)});
      full_ = full_ || messages_ >= kMaxQueuedMessages || bytes_ >= kMaxQueuedMessageBytes;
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
  // Whether a full queue has just drained to half of both bounds (then it is no longer full).
  bool take_room() {
    if (!full_ || messages_ > kMaxQueuedMessages / 2 || bytes_ > kMaxQueuedMessageBytes / 2) {
      return false;
    }
    full_ = false;
    return true;
  }

  std::function<void()> on_room_;
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_:
  std::deque<Event> events_;
  std::size_t messages_ = 0;  // kMessage events in events_
  std::size_t bytes_ = 0;     // their text
  bool full_ = false;         // a push reported the queue full; no room reported since
};

// The HTTP proxy that a connection tunnels through with CONNECT.
struct ProxyHop {
  std::string host;  // without brackets
  std::string port;
  std::string address;          // "host:port", how log lines and errors name the proxy
  std::string authorization{};  // "Basic ..." or empty; a secret: never logged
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
