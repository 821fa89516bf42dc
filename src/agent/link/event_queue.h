// The hand-over of one connection's events from the websocket I/O thread to the thread inside
// `WebSocketConnection::run`. Thread-safety: every member but set_room_callback may be called from
// any thread at any time; set_room_callback comes before any other thread uses the queue.
//
// What it guarantees:
// - Order: events come out in the order they went in, but for push_first (ahead of all).
// - Nothing is lost: every push is taken, messages included; only drop_messages removes them.
// - Bounds: while the pushing thread reads on only when push_message reports room (the session
//   does) and reads no message above QueueBounds::message_bytes, at most QueueBounds::messages
//   messages of QueueBounds::bytes in all wait. The other events are few (one opened, one error,
//   one closed, one stop per connection) and always go in.
// - Flow control: once push_message has reported the queue full, the room callback runs exactly
//   once, on the thread that made room (by pop or drop_messages), outside the lock, when the queue
//   has drained to half of its messages with room for a message at the frame limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "agent/link/websocket_connection.h"
#include "platform/thread_annotations.h"

namespace agent::link_io {

struct Event {
  // kStop: the agent is stopping; it goes ahead of the messages waiting (see push_first).
  enum Kind { kOpened, kMessage, kError, kClosed, kStop } kind;
  std::string text;
  // A kError about the proxy (unreachable, refused the tunnel, unusable setting): the agent can
  // do nothing about it but tell, so it is logged as an error.
  bool proxy = false;
};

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

class EventQueue {
 public:
  // How full the queue is after a message went in.
  struct Fill {
    bool full = false;  // the reader should pause until the room callback runs
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

  explicit EventQueue(QueueBounds bounds = {}) : bounds_(bounds) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Called on the popping thread, outside the lock, once the queue has room again after a push
  // reported it full. Set before any other thread uses the queue.
  void set_room_callback(std::function<void()> callback) { on_room_ = std::move(callback); }

  // An event other than a message; always goes in, behind the events waiting.
  void push(Event event) EXCLUDES(mutex_);
  // Ahead of every waiting event: what the popping thread must see before the next message.
  void push_first(Event event) EXCLUDES(mutex_);
  // Always takes the message (it has been read already). The reader reads on only while the
  // result is not full, so that the queue never holds more than the bounds.
  Fill push_message(std::string text) EXCLUDES(mutex_);
  // The oldest event (or the one pushed first); waits until there is one.
  Event pop() EXCLUDES(mutex_);
  // Removes the messages waiting in the queue (the other events stay, in order); their count.
  std::size_t drop_messages() EXCLUDES(mutex_);

 private:
  void forget(std::size_t size) REQUIRES(mutex_);
  // Whether one more message, as large as any may be, stays within both bounds.
  bool fits_another() const REQUIRES(mutex_);
  // Whether a full queue has just drained to half of its messages with room for a message at the
  // frame limit (then it is no longer full).
  bool take_room() REQUIRES(mutex_);

  const QueueBounds bounds_;
  std::function<void()> on_room_;
  platform::Mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_ GUARDED_BY(mutex_);
  std::size_t messages_ GUARDED_BY(mutex_) = 0;  // kMessage events in events_
  std::size_t bytes_ GUARDED_BY(mutex_) = 0;     // their text
  // A push reported the queue full; no room reported since.
  bool full_ GUARDED_BY(mutex_) = false;
};

}  // namespace agent::link_io
