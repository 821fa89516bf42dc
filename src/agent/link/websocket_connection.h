// WebSocketConnection: one websocket connection to the NUV server (ws:// or wss://<host>/qlws),
// directly or tunnelled with CONNECT through the HTTP proxy that the environment names.
// An internal I/O thread owns the stream, reads, writes and keeps the link alive with pings; it
// never runs agent logic but queues events that `run` hands to the callbacks on the caller's
// thread. `send` and `close` are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/drive/frame_limit.h"
#include "agent/link/agent_identity.h"
#include "platform/environment.h"
#include "utils/json_text.h"

namespace agent {
namespace link_io {
enum class CloseCode : std::uint16_t;
}

// Thrown by `send` when the connection is not open (not yet opened, or already ended).
class WebSocketSendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Timings of one connection. The defaults are the production values; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(20)};
  // Name resolution, TCP connect, TLS handshake and websocket upgrade together; also bounds our
  // closing handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// How one connection is made and kept.
struct LinkOptions {
  LinkTimings timings{};
  // Trusted certificates (PEM) that a wss:// server is verified against; the system store when
  // none.
  std::optional<std::string> ca_bundle{};
  // The largest frame `send` sends; tests lower it.
  std::size_t frame_limit = kMaxFrameBytes;
  // The variables that name the proxy (https_proxy for wss://, http_proxy for ws://, no_proxy;
  // read by the rules of utils/proxy.h). None: the process's own, read as each connection
  // starts, the way libcurl reads them for every HTTP call, so that both follow one setting.
  std::optional<platform::Environment> environment{};
};

// The largest message accepted from the server; a larger one breaks the connection.
inline constexpr std::size_t kMaxIncomingMessageBytes = kMaxFrameBytes;

// Thrown by `send` for a message whose frame would be larger than kMaxFrameBytes; nothing is
// sent. The connection stays open.
class FrameTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `message` merged with the identity record: its keys overwrite in place or are appended in order.
utils::OrderedJson merge_identity(utils::OrderedJson message, const utils::OrderedJson& record);

class WebSocketConnection {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  using EventCallback = std::function<void()>;

  // `identity` gives the server's address and the keys merged into every frame. Connects nothing
  // yet.
  WebSocketConnection(const AgentIdentity& identity, MessageCallback messageCallback,
                      EventCallback openCallback, EventCallback closureCallback,
                      LinkOptions options = {});
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Connects and hands the connection's events to the callbacks on the calling thread; returns
  // once the connection has ended (closed by either side, failed to open, or broken). Call once.
  void run();
  // Merges the identity into `message` (moved in by callers of large replies) and sends it as one
  // text frame. Throws WebSocketSendError when the connection is not open, FrameTooLargeError
  // when the frame would be larger than the options' frame limit (built no further than that).
  void send(utils::OrderedJson message);
  // Closes the connection (normal closure, code 1000); `run` then returns.
  void close();
  // Ends the connection because the agent is stopping; safe from any thread. The message being
  // handled finishes (its reply is sent); `run` then starts no other message, drops those waiting
  // and closes the connection with code 1001 (going away), after the replies already queued.
  void go_away();

  const std::string& serverName() const { return server_name_; }

 private:
  struct Io;

  void on_open();
  void on_message(const std::string& message);
  // Drops the message in hand and every message still queued, with one WARNING line.
  void drop_messages();
  void on_error(const std::string& error);
  // A failure of the proxy: the agent can only report it (as an error) and try again later.
  void on_proxy_error(const std::string& error);
  void on_close();
  void on_stop();
  void close_with(link_io::CloseCode code);

  std::string server_name_;
  MessageCallback message_callback_;
  EventCallback open_callback_;
  EventCallback closure_callback_;
  const utils::OrderedJson identity_record_;  // the identity in wire form, built once
  const std::size_t frame_limit_;
  std::unique_ptr<Io> io_;
};

}  // namespace agent
