#include "agent/link/websocket_connection.h"

// This is the only translation unit that includes Boost.Beast: keep it that way, the websocket
// headers are heavy to compile.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "utils/http.h"
#include "utils/log.h"
#include "utils/url.h"

namespace agent {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct Event {
  enum Kind { kOpened, kMessage, kError, kClosed } kind;
  std::string text;
};

// Hand-over from the I/O thread to the thread inside `run`. Unbounded: the main thread may be
// busy with a long command while frames keep arriving.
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

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_:
  std::deque<Event> events_;
};

// Where to connect: parsed from the identity's `protocol` and `host` (host, optional ":port",
// IPv6 literals in brackets).
struct Target {
  bool tls = false;
  std::string host_header;  // `host` as given, sent in the upgrade request
  std::string host;         // without brackets and port
  std::string port;
};

Target parse_target(const AgentIdentity& identity) {
  Target target;
  const auto protocol = identity.find("protocol");
  target.tls = protocol != identity.end() && protocol->is_string() && *protocol == "wss://";
  const auto host = identity.find("host");
  if (host != identity.end() && host->is_string()) target.host_header = host->get<std::string>();
  const utils::url::HostPort parts = utils::url::split_host_port(target.host_header);
  target.host = parts.host;
  const std::string_view port = parts.port.value_or("");
  target.port = port.empty() ? (target.tls ? "443" : "80") : port;
  return target;
}

// The bundle named by SSL_CERT_FILE, else OpenSSL's default (the system store).
std::string ca_bundle_path() {
  return utils::http::ca_bundle_file().value_or(X509_get_default_cert_file());
}

// The I/O side of one connection. Every member function runs on the I/O thread (the
// io_context has that one thread, so it is the strand); `write` and `close` reach it by post.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void write(std::string text) = 0;
  virtual void close() = 0;
};

template <bool kTls>
class SessionImpl final : public Session {
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

 public:
  SessionImpl(net::io_context& ioc, ssl::context* tls, Target target, LinkTimings timings,
              EventQueue& events, std::atomic<bool>& open)
      : resolver_(ioc),
        ws_(make_stream(ioc, tls)),
        connect_deadline_(ioc),
        ping_timer_(ioc),
        pong_deadline_(ioc),
        target_(std::move(target)),
        timings_(timings),
        events_(events),
        open_(open) {}

  void start() override {
    connect_deadline_.expires_after(timings_.connect_timeout);
    connect_deadline_.async_wait([this](beast::error_code ec) {
      if (!ec && !opened_ && !ended_) fail("Connection timed out");
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [this](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return abort_opening(ec);
                              beast::get_lowest_layer(ws_).async_connect(
                                  results, [this](beast::error_code ec2, const tcp::endpoint&) {
                                    if (ec2) return abort_opening(ec2);
                                    on_connected();
                                  });
                            });
  }

  void write(std::string text) override {
    if (!opened_ || ended_ || closing_) return;
    outgoing_.push_back(std::move(text));
    if (!writing_) write_next();
  }

  void close() override {
    if (ended_ || closing_) return;
    closing_ = true;
    if (!opened_) {
      resolver_.cancel();
      shut_socket();
      return;
    }
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code ec) {
      if (ec) shut_socket();  // the pending read then ends the connection
    });
  }

 private:
  static Stream make_stream(net::io_context& ioc, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(ioc, *tls);
    } else {
      (void)tls;
      return Stream(ioc);
    }
  }

  void on_connected() {
    if constexpr (kTls) {
      auto& tls_stream = ws_.next_layer();
      beast::error_code ignored;
      const bool is_address = [&] {
        beast::error_code ec;
        net::ip::make_address(target_.host, ec);
        return !ec;
      }();
      // SNI carries names only, never address literals.
      if (!is_address) SSL_set_tlsext_host_name(tls_stream.native_handle(), target_.host.c_str());
      tls_stream.set_verify_mode(ssl::verify_peer, ignored);
      tls_stream.set_verify_callback(ssl::host_name_verification(target_.host), ignored);
      tls_stream.async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return abort_opening(ec);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // The websocket layer times its own closing handshake; no idle timeout and no automatic
    // pings: our timers below keep the 30 s / 20 s rule.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = timings_.connect_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kMaxIncomingMessageBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    ws_.async_handshake(target_.host_header, "/qlws", [this](beast::error_code ec) {
      if (ec) return abort_opening(ec);
      on_opened();
    });
  }

  void on_opened() {
    connect_deadline_.cancel();
    if (closing_) return shut_socket();
    opened_ = true;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && awaiting_pong_) {
        awaiting_pong_ = false;
        pong_deadline_.cancel();
      }
    });
    open_.store(true);
    events_.push({Event::kOpened, {}});
    read_next();
    schedule_ping();
  }

  void read_next() {
    ws_.async_read(incoming_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        // A close frame from the server (or the answer to ours) is an orderly end, not an error.
        if (ec != websocket::error::closed && !closing_) fail(ec.message());
        return finish();
      }
      events_.push({Event::kMessage, beast::buffers_to_string(incoming_.data())});
      incoming_.consume(incoming_.size());
      if (incoming_.capacity() > kKeptBufferBytes) incoming_.shrink_to_fit();
      read_next();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        outgoing_.clear();
        writing_ = false;
        if (!closing_) fail(ec.message());
        return;
      }
      outgoing_.pop_front();
      if (outgoing_.empty() || ended_) {
        writing_ = false;
      } else {
        write_next();
      }
    });
  }

  void schedule_ping() {
    ping_timer_.expires_after(timings_.ping_interval);
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || ended_) return;
      if (!awaiting_pong_ && !ping_in_flight_ && !closing_) {
        ping_in_flight_ = true;
        awaiting_pong_ = true;
        ws_.async_ping({}, [this](beast::error_code ping_ec) {
          ping_in_flight_ = false;
          if (ping_ec && !closing_) fail(ping_ec.message());
        });
        pong_deadline_.expires_after(timings_.pong_timeout);
        pong_deadline_.async_wait([this](beast::error_code deadline_ec) {
          if (!deadline_ec && awaiting_pong_ && !ended_) fail("ping/pong timed out");
        });
      }
      schedule_ping();
    });
  }

  void abort_opening(beast::error_code ec) {
    if (!closing_) fail(ec.message());
    finish();
  }

  // Reports the first failure of this connection and breaks it; the pending read (or the
  // opening step) then fails and ends the connection.
  void fail(const std::string& text) {
    if (!failed_ && !ended_) {
      failed_ = true;
      events_.push({Event::kError, text});
    }
    resolver_.cancel();
    shut_socket();
  }

  void shut_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The one place where a connection ends: after it only outstanding handlers drain.
  void finish() {
    if (ended_) return;
    ended_ = true;
    open_.store(false);
    connect_deadline_.cancel();
    ping_timer_.cancel();
    pong_deadline_.cancel();
    // Closing the stream cancels its own timers too (the websocket layer's handshake timer would
    // otherwise keep the I/O thread alive until it expired); nothing of this connection is left
    // to run, so the I/O thread may end at once.
    beast::get_lowest_layer(ws_).close();
    static_cast<net::io_context&>(resolver_.get_executor().context()).stop();
    events_.push({Event::kClosed, {}});
  }

  static constexpr std::size_t kKeptBufferBytes = 1u << 20;

  tcp::resolver resolver_;
  Stream ws_;
  net::steady_timer connect_deadline_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_deadline_;
  beast::flat_buffer incoming_;
  std::deque<std::string> outgoing_;
  const Target target_;
  const LinkTimings timings_;
  EventQueue& events_;
  std::atomic<bool>& open_;
  bool opened_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool awaiting_pong_ = false;
  bool ping_in_flight_ = false;
};

}  // namespace

struct WebSocketConnection::Io {
  Target target;
  LinkTimings timings;
  EventQueue events;
  std::atomic<bool> open{false};
  std::atomic<bool> close_requested{false};
  net::io_context ioc{1};
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<Session> session;
  std::thread thread;

  // Creates the session and starts the I/O thread; on failure queues error and closed.
  void start() {
    try {
      if (target.tls) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        if (const auto bundle = utils::http::ca_bundle_file()) {
          tls->load_verify_file(*bundle);
        } else {
          tls->set_default_verify_paths();
        }
        session =
            std::make_unique<SessionImpl<true>>(ioc, tls.get(), target, timings, events, open);
      } else {
        session = std::make_unique<SessionImpl<false>>(ioc, nullptr, target, timings, events, open);
      }
    } catch (const std::exception& error) {
      events.push({Event::kError, error.what()});
      events.push({Event::kClosed, {}});
      return;
    }
    net::post(ioc, [this] { session->start(); });
    thread = std::thread([this] {
      utils::log::set_thread_name("websocket-io");
      try {
        ioc.run();
      } catch (const std::exception& error) {
        // Handlers do not throw; should one, the connection ends like a broken one.
        open.store(false);
        events.push({Event::kError, error.what()});
        events.push({Event::kClosed, {}});
      }
    });
  }

  ~Io() {
    if (thread.joinable()) {
      net::post(ioc, [this] { session->close(); });
      thread.join();
    }
  }
};

utils::OrderedJson merge_identity(utils::OrderedJson message, const AgentIdentity& identity) {
  for (const auto& [key, value] : identity.items()) message[key] = value;
  return message;
}

WebSocketConnection::WebSocketConnection(const AgentIdentity& identity,
                                         MessageCallback messageCallback,
                                         EventCallback openCallback, EventCallback closureCallback,
                                         LinkTimings timings)
    : identity_(identity),
      message_callback_(std::move(messageCallback)),
      open_callback_(std::move(openCallback)),
      closure_callback_(std::move(closureCallback)),
      io_(std::make_unique<Io>()) {
  const auto protocol = identity.find("protocol");
  const auto host = identity.find("host");
  server_name_ =
      (protocol != identity.end() && protocol->is_string() ? protocol->get<std::string>()
                                                           : std::string()) +
      (host != identity.end() && host->is_string() ? host->get<std::string>() : std::string()) +
      "/qlws";
  io_->target = parse_target(identity);
  io_->timings = timings;
}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::run() {
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "Opening websocket using certificates located at: {}",
                      ca_bundle_path());
  io_->start();
  for (;;) {
    Event event = io_->events.pop();
    switch (event.kind) {
      case Event::kOpened:
        try {
          on_open();
        } catch (const std::exception& error) {
          on_error(error.what());
        }
        break;
      case Event::kMessage:
        // Once a close was asked for, frames still queued are not handled.
        if (!io_->close_requested.load()) on_message(event.text);
        break;
      case Event::kError:
        on_error(event.text);
        break;
      case Event::kClosed:
        if (io_->thread.joinable()) io_->thread.join();
        on_close();
        return;
    }
  }
}

void WebSocketConnection::send(const utils::OrderedJson& message) {
  if (!io_->open.load()) throw WebSocketSendError("Connection is already closed.");
  std::string text = utils::wire_text(merge_identity(message, identity_));
  net::post(io_->ioc, [io = io_.get(), text = std::move(text)]() mutable {
    if (io->session) io->session->write(std::move(text));
  });
}

void WebSocketConnection::close() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "WebSocketConnection.close() requested");
  io_->close_requested.store(true);
  net::post(io_->ioc, [io = io_.get()] {
    if (io->session) io->session->close();
  });
}

void WebSocketConnection::on_open() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "websocket opened to server {}", server_name_);
  SPDLOG_LOGGER_INFO(utils::log::root(), "Sending ident to server");
  send(utils::OrderedJson{{"register", true}});
  if (open_callback_) open_callback_();
}

void WebSocketConnection::on_message(const std::string& message) {
  try {
    if (message_callback_) message_callback_(message);
  } catch (const std::exception& error) {
    SPDLOG_LOGGER_ERROR(utils::log::root(),
                        "Unhandled exception {} while running on_message handler for message {}",
                        utils::log::exception_kind(error), message);
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}\n{}", error.what(),
                        utils::log::error_details(error));
  }
}

void WebSocketConnection::on_error(const std::string& error) {
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", error);
}

void WebSocketConnection::on_close() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Websocket connection closed");
  if (closure_callback_) closure_callback_();
}

}  // namespace agent
