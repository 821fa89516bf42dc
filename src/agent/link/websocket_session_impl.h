// The websocket session over Beast, as a template over TLS or plain TCP. Included only by the two
// translation units that instantiate it (websocket_session_tls.cpp, websocket_session_plain.cpp).
// Every member function runs on the connection's I/O thread.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/range/iterator_range.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/link/websocket_session.h"
#include "platform/private_files.h"
#include "utils/log.h"
#include "utils/text.h"

namespace agent::link_io {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Why an opening step failed, and whether the proxy is to blame.
struct OpeningError {
  std::string text;
  bool proxy = false;
};

// The layer between the websocket stream and the transport (TCP, or TLS over it): hands every
// byte read on unchanged but for the close codes CloseCodeMend mends, and writes through.
template <class NextLayer>
class MendedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit MendedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  const CloseCodeMend& mend() const { return mend_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    MendedStream& stream;
    MutableBuffers buffers;
    template <class Self>
    void operator()(Self& self) {
      stream.next_.async_read_some(buffers, std::move(self));
    }
    template <class Self>
    void operator()(Self& self, beast::error_code ec, std::size_t size) {
      const auto read = beast::buffers_prefix(size, buffers);
      for (auto it = net::buffer_sequence_begin(read); it != net::buffer_sequence_end(read); ++it) {
        const net::mutable_buffer buffer = *it;
        stream.mend_.scan(static_cast<unsigned char*>(buffer.data()), buffer.size());
      }
      self.complete(ec, size);
    }
  };

  NextLayer next_;
  CloseCodeMend mend_;
};

// The websocket layer ends a connection through these (found by argument-dependent lookup): the
// transport's own teardown.
template <class NextLayer>
void teardown(beast::role_type role, MendedStream<NextLayer>& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class NextLayer, class Handler>
void async_teardown(beast::role_type role, MendedStream<NextLayer>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// `text` as one short printable line (see utils::text::printable_cut).
inline std::string printable_line(beast::string_view text, std::size_t limit) {
  return utils::text::printable_cut(std::string_view(text.data(), text.size()), limit);
}

// Whether `host` is an IP address literal (SNI carries names only).
inline bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The certificate check of a wss:// server: the chain, then the host name. A certificate for
// another host fails with a verify result of its own, so that the log can say why (the name check
// alone leaves OpenSSL's result at "ok").
class HostNameCheck {
 public:
  explicit HostNameCheck(const std::string& host) : check_(host) {}
  bool operator()(bool preverified, ssl::verify_context& context) const {
    const bool verified = check_(preverified, context);
    if (preverified && !verified) {
      X509_STORE_CTX_set_error(context.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return verified;
  }

 private:
  ssl::host_name_verification check_;
};

// One connection, in the shape of Beast's client examples: each asynchronous step is started by a
// function named for what it does and completes in its own `on_<step>` handler. Where the
// connection stands is one Phase; the other members are the state of the write queue, the
// keep-alive and the reader, each independent of the phase.
template <bool kTls>
class SessionImpl final : public Session {
  using Transport =
      std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = websocket::stream<MendedStream<Transport>>;

 public:
  SessionImpl(net::io_context& ioc, ssl::context* tls, Target target, LinkTimings timings,
              EventQueue& events, std::atomic<bool>& open)
      : resolver_(ioc),
        ws_(make_stream(ioc, tls)),
        connect_deadline_(ioc),
        close_deadline_(ioc),
        ping_timer_(ioc),
        pong_deadline_(ioc),
        target_(std::move(target)),
        timings_(timings),
        events_(events),
        open_(open) {}

  // Name resolution and TCP connect go to the proxy when there is one; every opening step, the
  // tunnel's included, is bounded by the one connect time-out.
  void start() override {
    connect_deadline_.expires_after(timings_.connect_timeout);
    connect_deadline_.async_wait(
        beast::bind_front_handler(&SessionImpl::on_connect_deadline, this));
    const auto& [host, port] = target_.proxy ? std::pair(target_.proxy->host, target_.proxy->port)
                                             : std::pair(target_.host, target_.port);
    resolver_.async_resolve(host, port, beast::bind_front_handler(&SessionImpl::on_resolve, this));
  }

  void resume_reading() override {
    if (!reading_paused_ || phase_ == Phase::kEnded) return;
    // The closing handshake reads by itself until the server's close frame.
    if (phase_ == Phase::kCloseSent) return;
    reading_paused_ = false;
    SPDLOG_LOGGER_INFO(utils::log::root(), "Reading from the server resumed");
    // A pong could not be seen while nothing was read: its time starts now.
    if (awaiting_pong_) arm_pong_deadline();
    read_next();
  }

  void write(OutgoingFrame frame) override {
    if (phase_ == Phase::kCloseSent) {
      return log_dropped_frame(frame, "the connection is being closed");
    }
    if (phase_ != Phase::kOpen && phase_ != Phase::kClosing) {
      return log_dropped_frame(frame, "the connection has ended");
    }
    outgoing_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  // The frames already queued go out before the close frame; the whole closing is bounded by the
  // connect time-out, so a server that stops reading cannot hold the agent's end. Before the
  // connection is open, the opening step in hand is cut short instead.
  void close(CloseCode code) override {
    if (phase_ != Phase::kOpening && phase_ != Phase::kOpen) return;
    close_code_ = code;
    if (phase_ == Phase::kOpening) {
      phase_ = Phase::kAbandoned;
      resolver_.cancel();
      shut_socket();
      return;
    }
    phase_ = Phase::kClosing;
    close_deadline_.expires_after(timings_.connect_timeout);
    close_deadline_.async_wait(beast::bind_front_handler(&SessionImpl::on_close_deadline, this));
    if (!writing_) send_close();
  }

 private:
  // Where the connection stands. It only moves forward:
  //   kOpening -> kOpen -> kClosing -> kCloseSent, or kOpening -> kAbandoned;
  //   and from any of them to kEnded (finish), the one place where a connection ends.
  enum class Phase : std::uint8_t {
    kOpening,    // resolve, connect, tunnel, TLS, upgrade; bounded by connect_deadline_
    kAbandoned,  // close() came while opening: the step in hand fails, and that ends it
    kOpen,       // the upgrade is done: reading, writing and pinging
    kClosing,    // close() came: the frames queued go out, then the close frame
    kCloseSent,  // the close frame is on its way: nothing more is written
    kEnded,      // after finish() only outstanding handlers drain
  };

  // An opening step is in hand (whether or not close() has abandoned the opening).
  bool opening() const { return phase_ == Phase::kOpening || phase_ == Phase::kAbandoned; }
  // close() was called and the connection has not ended yet: a failure from now on is the end
  // the agent asked for, not news.
  bool close_requested() const {
    return phase_ == Phase::kAbandoned || phase_ == Phase::kClosing || phase_ == Phase::kCloseSent;
  }

  static Stream make_stream(net::io_context& ioc, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(ioc, *tls);
    } else {
      (void)tls;
      return Stream(ioc);
    }
  }

  // ---- opening: resolve, connect, tunnel, TLS, upgrade ----------------------------------------

  void on_connect_deadline(beast::error_code ec) {
    if (ec || !opening()) return;
    if (target_.proxy && !tunnel_open_) {
      return fail(fmt::format("The proxy {} did not open the tunnel within {} ms",
                              target_.proxy->address, timings_.connect_timeout.count()),
                  true);
    }
    fail("Connection timed out");
  }

  void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return abort_opening(on_the_way(ec));
    beast::get_lowest_layer(ws_).async_connect(
        results, beast::bind_front_handler(&SessionImpl::on_connect, this));
  }

  void on_connect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return abort_opening(on_the_way(ec));
    // Asio opens sockets without close-on-exec.
    platform::keep_from_child_processes(beast::get_lowest_layer(ws_).socket().native_handle());
    if (target_.proxy && target_.proxy->socks5) return request_socks5_tunnel();
    if (target_.proxy) return request_tunnel();
    secure_and_upgrade();
  }

  // The error of an opening step before the tunnel: about the proxy when there is one.
  OpeningError on_the_way(beast::error_code ec) const {
    if (!target_.proxy) return {ec.message()};
    return {"Cannot reach the proxy " + target_.proxy->address + ": " + ec.message(), true};
  }

  // The SOCKS5 handshake names the server to the proxy.
  void request_socks5_tunnel() {
    async_socks5_connect(beast::get_lowest_layer(ws_).socket(), *target_.proxy->socks5,
                         target_.host, target_.port,
                         beast::bind_front_handler(&SessionImpl::on_socks5_tunnel, this));
  }

  // The SOCKS5 handshake's error texts name the proxy already.
  void on_socks5_tunnel(std::string error) {
    if (!error.empty()) return abort_opening({std::move(error), true});
    tunnel_open_ = true;
    secure_and_upgrade();
  }

  // CONNECT host:port, with the proxy's credentials when its URL carries them.
  void request_tunnel() {
    const std::string authority =
        (target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host) +
        ":" + target_.port;
    tunnel_request_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!target_.proxy->authorization.empty()) {
      tunnel_request_ += "Proxy-Authorization: " + target_.proxy->authorization + "\r\n";
    }
    tunnel_request_ += "\r\n";
    net::async_write(beast::get_lowest_layer(ws_), net::buffer(tunnel_request_),
                     beast::bind_front_handler(&SessionImpl::on_tunnel_request, this));
  }

  void on_tunnel_request(beast::error_code ec, std::size_t) {
    // The request held the credentials: it is not kept longer than needed.
    std::fill(tunnel_request_.begin(), tunnel_request_.end(), '\0');
    tunnel_request_.clear();
    if (ec) return abort_opening(proxy_error("lost the connection: " + ec.message()));
    tunnel_answer_.emplace();
    tunnel_answer_->header_limit(kMaxTunnelAnswerBytes);
    beast::http::async_read_header(beast::get_lowest_layer(ws_), tunnel_buffer_, *tunnel_answer_,
                                   beast::bind_front_handler(&SessionImpl::on_tunnel, this));
  }

  // The proxy's answer to CONNECT: 2xx opens the tunnel. The server's first bytes come only after
  // our own (TLS or the upgrade), so bytes already behind the answer mean the stream is not what
  // it should be.
  void on_tunnel(beast::error_code ec, std::size_t) {
    if (ec == beast::http::error::header_limit) {
      return abort_opening(proxy_error(
          fmt::format("answered CONNECT with more than {} bytes", kMaxTunnelAnswerBytes)));
    }
    if (ec) return abort_opening(proxy_error("gave no valid answer to CONNECT: " + ec.message()));
    const auto& answer = tunnel_answer_->get();
    const unsigned status = answer.result_int();
    if (status < 200 || status > 299) {
      return abort_opening(
          proxy_error(fmt::format("refused the tunnel to {}:{}: {} {}", target_.host, target_.port,
                                  status, printable_line(answer.reason(), kMaxReasonChars))));
    }
    if (tunnel_buffer_.size() != 0) {
      return abort_opening(proxy_error(
          fmt::format("sent {} bytes after its answer to CONNECT, before the server could speak",
                      tunnel_buffer_.size())));
    }
    tunnel_answer_.reset();
    tunnel_open_ = true;
    secure_and_upgrade();
  }

  OpeningError proxy_error(const std::string& what) const {
    return {"The proxy " + target_.proxy->address + " " + what, true};
  }

  // TLS (when wanted) and the upgrade, directly or through the tunnel alike.
  void secure_and_upgrade() {
    if constexpr (kTls) {
      tls_handshake();
    } else {
      upgrade();
    }
  }

  // SNI and the certificate check name the server, never the proxy.
  void tls_handshake() {
    auto& tls_stream = ws_.next_layer().next_layer();
    beast::error_code ignored;
    if (!is_ip_address(target_.host)) {
      SSL_set_tlsext_host_name(tls_stream.native_handle(), target_.host.c_str());
    }
    tls_stream.set_verify_mode(ssl::verify_peer, ignored);
    tls_stream.set_verify_callback(HostNameCheck(target_.host), ignored);
    tls_stream.async_handshake(ssl::stream_base::client,
                               beast::bind_front_handler(&SessionImpl::on_tls_handshake, this));
  }

  void on_tls_handshake(beast::error_code ec) {
    if (ec) return abort_opening({tls_failure(ec)});
    upgrade();
  }

  // The TLS handshake's error, with OpenSSL's reason when the server's certificate was refused
  // ("certificate verify failed" alone names no cause).
  std::string tls_failure(const beast::error_code& ec) {
    if constexpr (kTls) {
      const long result = SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
      if (result != X509_V_OK) {
        std::string reason = X509_verify_cert_error_string(result);
        if (result == X509_V_ERR_HOSTNAME_MISMATCH) {
          reason += " (the certificate is not for " + target_.host + ")";
        }
        return fmt::format("{} ({})", ec.message(), reason);
      }
    }
    return ec.message();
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
    ws_.async_handshake(upgrade_answer_, target_.host_header, "/qlws",
                        beast::bind_front_handler(&SessionImpl::on_upgrade, this));
  }

  void on_upgrade(beast::error_code ec) {
    if (ec) return abort_opening({ec.message()});
    if (auto refusal = unoffered_in_answer()) return abort_opening({*refusal});
    upgrade_answer_ = {};
    become_open();
  }

  // The agent offers no extension and no subprotocol, so an answer that names one is refused
  // (RFC 6455 4.1): the websocket layer would otherwise accept it, and the first frame shaped by
  // it (a compressed one) would end the link with a protocol error after every registration.
  std::optional<std::string> unoffered_in_answer() const {
    constexpr std::size_t kMaxShownChars = 120;
    for (const auto field : {beast::http::field::sec_websocket_extensions,
                             beast::http::field::sec_websocket_protocol}) {
      for (const auto& header : boost::make_iterator_range(upgrade_answer_.equal_range(field))) {
        const beast::string_view value = header.value();
        // An empty list (blanks and commas only) names nothing.
        if (value.find_first_not_of(" \t,") == beast::string_view::npos) continue;
        return fmt::format(
            "The server accepted the websocket with {} \"{}\", which the agent did not offer "
            "(it offers no extension and no subprotocol)",
            std::string(header.name_string()), printable_line(value, kMaxShownChars));
      }
    }
    return std::nullopt;
  }

  // kOpening -> kOpen: the reader and the pings start. After an abandoned opening the socket is
  // shut instead.
  void become_open() {
    connect_deadline_.cancel();
    // The upgrade had already succeeded when close() came: no step is left to fail and end the
    // connection, so it ends here (shutting the socket alone left the connection's reader
    // waiting for an end that never came).
    if (phase_ == Phase::kAbandoned) return finish();
    phase_ = Phase::kOpen;
    ws_.control_callback(beast::bind_front_handler(&SessionImpl::on_control_frame, this));
    open_.store(true);
    events_.push({Event::kOpened, {}});
    read_next();
    schedule_ping();
  }

  // An opening step failed; after an abandoned opening that is the end asked for, not news.
  void abort_opening(const OpeningError& error) {
    if (phase_ != Phase::kAbandoned) fail(error.text, error.proxy);
    finish();
  }

  // ---- reading --------------------------------------------------------------------------------

  void read_next() {
    ws_.async_read(incoming_, beast::bind_front_handler(&SessionImpl::on_read, this));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return end_reading(ec);
    std::string message = beast::buffers_to_string(incoming_.data());
    incoming_.consume(incoming_.size());
    if (!may_hand_on(ws_.got_text(), message)) {
      fail("A text message from the server is not valid UTF-8");
      return finish();
    }
    const EventQueue::Fill fill = events_.push_message(std::move(message));
    if (incoming_.capacity() > kKeptBufferBytes) incoming_.shrink_to_fit();
    if (fill.full) return pause_reading(fill);
    read_next();
  }

  // The read failed, which ends the connection. A close frame from the server (or the answer to
  // ours) is an orderly end, not an error.
  void end_reading(beast::error_code ec) {
    if (!close_requested()) {
      if (ec == websocket::error::closed) {
        log_server_close();
      } else {
        fail(ec.message());
      }
    }
    finish();
  }

  // The code the server closed with, as it sent it (a mended one included), and its reason.
  void log_server_close() {
    constexpr std::size_t kMaxReasonShown = 123;  // a close frame's reason is at most that long
    const websocket::close_reason& reason = ws_.reason();
    const std::uint16_t code = ws_.next_layer().mend().mended_code().value_or(reason.code);
    if (code == websocket::close_code::none) {
      SPDLOG_LOGGER_INFO(utils::log::root(), "The server closed the connection without a code");
      return;
    }
    SPDLOG_LOGGER_INFO(utils::log::root(), "The server closed the connection with code {} (\"{}\")",
                       code, printable_line(reason.reason, kMaxReasonShown));
  }

  // No read is pending until resume_reading. Pongs are only seen by a pending read, so the pong
  // deadline stops too; pings still go out (a broken link fails their write).
  void pause_reading(const EventQueue::Fill& fill) {
    reading_paused_ = true;
    disarm_pong_deadline();
    SPDLOG_LOGGER_WARN(utils::log::root(),
                       "{} messages ({} bytes) wait for the agent: reading from the server paused; "
                       "its pings cannot be answered until the agent has caught up",
                       fill.messages, fill.bytes);
  }

  // ---- writing and closing --------------------------------------------------------------------

  // The frame's text with its borrowed strings in place, as one buffer sequence: the frame goes
  // out in one message without being put together in memory first.
  static std::vector<net::const_buffer> frame_buffers(const OutgoingFrame& frame) {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(2 * frame.borrowed.size() + 1);
    std::size_t at = 0;
    for (const auto& [offset, text] : frame.borrowed) {
      if (offset > at) buffers.emplace_back(frame.text.data() + at, offset - at);
      buffers.emplace_back(text.data(), text.size());
      at = offset;
    }
    buffers.emplace_back(frame.text.data() + at, frame.text.size() - at);
    return buffers;
  }

  // Writes the queue's front; the frame stays in the queue until its write has completed.
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(frame_buffers(outgoing_.front()),
                    beast::bind_front_handler(&SessionImpl::on_write, this));
  }

  void on_write(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      drop_queued("sending failed: " + ec.message());
      // While closing, the pending read then ends the connection.
      if (close_requested()) return shut_socket();
      return fail(ec.message());
    }
    if (!outgoing_.empty()) outgoing_.pop_front();
    if (phase_ == Phase::kEnded) return drop_queued("the connection has ended");
    if (!outgoing_.empty()) return write_next();
    if (phase_ == Phase::kClosing) send_close();
  }

  // Logs and forgets every queued frame, but the one being written: its write's completion
  // decides about it.
  void drop_queued(const std::string& reason) {
    const std::size_t keep = writing_ && !outgoing_.empty() ? 1 : 0;
    while (outgoing_.size() > keep) {
      log_dropped_frame(outgoing_.back(), reason);
      outgoing_.pop_back();
    }
  }

  // kClosing -> kCloseSent, once the queue is empty.
  void send_close() {
    if (phase_ != Phase::kClosing) return;
    phase_ = Phase::kCloseSent;
    const auto code = static_cast<websocket::close_code>(static_cast<std::uint16_t>(close_code_));
    ws_.async_close(code, beast::bind_front_handler(&SessionImpl::on_close, this));
  }

  void on_close(beast::error_code ec) {
    if (ec) shut_socket();          // the pending read then ends the connection
    if (reading_paused_) finish();  // no read is pending to do it
  }

  void on_close_deadline(beast::error_code ec) {
    if (!ec && phase_ != Phase::kEnded) fail("Closing the connection timed out");
  }

  // ---- keep-alive: a ping every ping_interval, a pong within pong_timeout ---------------------

  void schedule_ping() {
    ping_timer_.expires_after(timings_.ping_interval);
    ping_timer_.async_wait(beast::bind_front_handler(&SessionImpl::on_ping_timer, this));
  }

  // While reading is paused a pong cannot be seen: ping anyway, the deadline waits.
  void on_ping_timer(beast::error_code ec) {
    if (ec || phase_ == Phase::kEnded) return;
    if ((!awaiting_pong_ || reading_paused_) && !ping_in_flight_ && !close_requested()) ping();
    schedule_ping();
  }

  // One ping at a time; the pong deadline starts with the first ping that awaits a pong.
  void ping() {
    ping_in_flight_ = true;
    const bool first = !awaiting_pong_;
    awaiting_pong_ = true;
    ws_.async_ping({}, beast::bind_front_handler(&SessionImpl::on_ping, this));
    if (first && !reading_paused_) arm_pong_deadline();
  }

  void on_ping(beast::error_code ec) {
    ping_in_flight_ = false;
    if (ec && !close_requested()) fail(ec.message());
  }

  // Pongs arrive here, and only while a read is pending.
  void on_control_frame(websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong || !awaiting_pong_) return;
    awaiting_pong_ = false;
    disarm_pong_deadline();
  }

  // Each arming is a generation of its own: a wait that completes after a later arming or a
  // disarming (even one already queued to run) does nothing.
  void arm_pong_deadline() {
    const std::uint64_t generation = ++pong_generation_;
    pong_deadline_.expires_after(timings_.pong_timeout);
    pong_deadline_.async_wait(
        beast::bind_front_handler(&SessionImpl::on_pong_deadline, this, generation));
  }
  void disarm_pong_deadline() {
    ++pong_generation_;
    pong_deadline_.cancel();
  }

  void on_pong_deadline(std::uint64_t generation, beast::error_code ec) {
    if (ec || generation != pong_generation_) return;
    if (awaiting_pong_ && phase_ != Phase::kEnded) fail("ping/pong timed out");
  }

  // ---- the end --------------------------------------------------------------------------------

  // Reports the first failure of this connection and breaks it; the pending read (or the
  // opening step) then fails and ends the connection.
  void fail(const std::string& text, bool proxy = false) {
    if (!failure_reported_ && phase_ != Phase::kEnded) {
      failure_reported_ = true;
      events_.push({Event::kError, text, proxy});
    }
    resolver_.cancel();
    shut_socket();
    if (reading_paused_) finish();  // no read is pending to do it
  }

  void shut_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Any phase -> kEnded: the one place where a connection ends; after it only outstanding
  // handlers drain.
  void finish() {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    open_.store(false);
    drop_queued("the connection has ended");
    connect_deadline_.cancel();
    close_deadline_.cancel();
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
  // A proxy's reason phrase as the log shows it.
  static constexpr std::size_t kMaxReasonChars = 80;
  // A proxy's answer to CONNECT is a status line and a few headers; 16 KiB is far above any real
  // one and bounds what a wrong peer on the proxy's port can make the agent hold.
  static constexpr std::uint32_t kMaxTunnelAnswerBytes = 16u * 1024u;

  tcp::resolver resolver_;
  Stream ws_;
  net::steady_timer connect_deadline_;
  net::steady_timer close_deadline_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_deadline_;
  beast::flat_buffer incoming_;
  // The CONNECT exchange, while the tunnel is being opened.
  std::string tunnel_request_;
  beast::flat_buffer tunnel_buffer_;
  std::optional<beast::http::response_parser<beast::http::empty_body>> tunnel_answer_;
  // The server's answer to the upgrade, while it is checked.
  websocket::response_type upgrade_answer_;
  // The one write queue; its front is being written while writing_ is set.
  std::deque<OutgoingFrame> outgoing_;
  const Target target_;
  const LinkTimings timings_;
  EventQueue& events_;
  std::atomic<bool>& open_;

  Phase phase_ = Phase::kOpening;
  CloseCode close_code_ = CloseCode::kNormal;  // set by close()
  // Facts beside the phase, each independent of it (each may hold in several phases):
  // the proxy has opened the tunnel: a late opening is then the server's fault, not the proxy's
  bool tunnel_open_ = false;
  bool failure_reported_ = false;  // the one kError of this connection has been pushed
  bool writing_ = false;           // a write is outstanding (Beast allows one at a time)
  bool reading_paused_ = false;    // the event queue is full: no read is pending
  // Keep-alive: one ping may be outstanding; a pong is awaited from the first unanswered ping.
  bool ping_in_flight_ = false;
  bool awaiting_pong_ = false;
  std::uint64_t pong_generation_ = 0;
};

}  // namespace agent::link_io
