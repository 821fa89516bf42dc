// The I/O side of one websocket connection, shared by the connection and its two session
// kinds (TLS and plain, compiled in separate translation units because each instantiation of the
// Beast stream is heavy). Internal to the link. Event queue: any thread; sessions: I/O thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/link/websocket_connection.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace agent::link_io {

struct Event {
  enum Kind { kOpened, kMessage, kError, kClosed } kind;
  std::string text;
};

// Hand-over from the I/O thread to the thread inside `WebSocketConnection::run`. Unbounded: the
// main thread may be busy with a long command while frames keep arriving.
class EventQueue {
 public:
  void push(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  Event pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty(); });
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  // Removes the messages waiting in the queue (the other events stay, in order); their count.
  std::size_t drop_messages() {
    std::lock_guard lock(mutex_);
    return std::erase_if(events_, [](const Event& e) { return e.kind == Event::kMessage; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_:
  std::deque<Event> events_;
};

// Where to connect: from the identity's host (host, optional ":port", IPv6 literals in
// brackets) and TLS choice.
struct Target {
  bool tls = false;
  std::string host_header;  // `host` as given, sent in the upgrade request
  std::string host;         // without brackets and port
  std::string port;
};

// One outgoing frame: its text, and how the log names it should it be dropped.
struct OutgoingFrame {
  std::string text;
  std::string label;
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
  virtual void write(OutgoingFrame frame) = 0;
  // Sends the frames already queued, then the close frame.
  virtual void close() = 0;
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
