#include "agent/link/websocket_connection.h"

// Beast's websocket stream is compiled only in the two session translation units; this one needs
// the I/O context and the TLS context alone.
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <iterator>
#include <stop_token>
#include <thread>

#include "agent/link/websocket_session.h"
#include "platform/ca_store.h"
#include "platform/thread_annotations.h"
#include "utils/base64.h"
#include "utils/log.h"
#include "utils/proxy.h"
#include "utils/url.h"

namespace agent {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using link_io::Event;
using link_io::Target;

// Strings of a frame from this size on (a result's or an image's base64) are sent from the message
// itself rather than copied into the frame's text; below it a copy is cheaper than a buffer of its
// own.
constexpr std::size_t kBorrowFrom = 64 * 1024;

Target parse_target(const AgentIdentity& identity) {
  Target target;
  target.tls = identity.ssl;
  target.host_header = identity.host.value_or("");
  const utils::url::HostPort parts = utils::url::split_host_port(target.host_header);
  target.host = parts.host;
  const std::string_view port = parts.port.value_or("");
  target.port = port.empty() ? (target.tls ? "443" : "80") : port;
  return target;
}

// A no_proxy entry with a port exempts nothing (the HTTP calls read it the same way); said once
// per process, not at every reconnect.
void warn_about_ports(const platform::Environment& env) {
  static std::once_flag once;
  const auto no_proxy = utils::proxy::no_proxy_variable(env);
  if (!no_proxy) return;
  const std::vector<std::string> entries = utils::proxy::entries_with_port(no_proxy->value);
  if (entries.empty()) return;
  std::call_once(once, [&] {
    for (const std::string& entry : entries) {
      SPDLOG_LOGGER_WARN(utils::log::root(),
                         "{} entry \"{}\" names a port: it exempts no host from the proxy "
                         "(list the host alone)",
                         no_proxy->name, utils::log::cut(entry));
    }
  });
}

// The proxy on the way to `target`, nothing for a direct connection: an http:// proxy (CONNECT)
// or a socks5:// or socks5h:// one. Throws ProxyError for a setting that cannot be used: one
// that libcurl can use but the websocket cannot (SOCKS4, a TLS proxy) included.
std::optional<link_io::ProxyHop> choose_proxy(const Target& target,
                                              const platform::Environment& env) {
  warn_about_ports(env);
  const std::string_view scheme = target.tls ? "https" : "http";
  const auto proxy = utils::proxy::proxy_for(env, scheme, target.host);
  if (!proxy) return std::nullopt;
  link_io::ProxyHop hop{.host = proxy->host, .port = proxy->port, .address = proxy->address()};
  if (proxy->scheme != "http") {
    hop.socks5 = link_io::socks5_proxy(*proxy);  // throws for any scheme but SOCKS5's
    return hop;
  }
  if (proxy->user) {
    hop.authorization = "Basic " + utils::base64_encode(*proxy->user + ":" + proxy->password);
  }
  return hop;
}

// The given bundle, else OpenSSL's default (the system store).
std::string ca_bundle_path(const std::optional<std::string>& ca_bundle) {
  return ca_bundle.value_or(X509_get_default_cert_file());
}

// How the log names a frame: by the reply's identifier when it has one, and by its size.
std::string frame_label(const utils::OrderedJson& message, std::size_t size) {
  constexpr std::size_t kMaxIdentText = 80;
  const auto ident = message.is_object() ? message.find("vorlanDriveMsgIdent") : message.end();
  if (ident == message.end()) return fmt::format("frame of {} bytes", size);
  utils::TextStart start = utils::compact_text_start(*ident, kMaxIdentText);
  const std::string text = utils::log::with_cut_note(std::move(start.text), start.full_size);
  return fmt::format("reply to vorlanDriveMsgIdent {} ({} bytes)", text, size);
}

}  // namespace

namespace link_io {

void log_dropped_frame(const OutgoingFrame& frame, std::string_view reason) {
  SPDLOG_LOGGER_ERROR(utils::log::root(), "Dropped the {}: {}", frame.label, reason);
}

void CloseCodeMend::scan(unsigned char* bytes, std::size_t size) {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  std::size_t at = 0;
  while (at < size) {
    switch (step_) {
      case Step::kUpgradeAnswer: {
        const char c = static_cast<char>(bytes[at++]);
        if (c == kBlankLine[blank_line_matched_]) {
          ++blank_line_matched_;
        } else {
          blank_line_matched_ = c == '\r' ? 1 : 0;
        }
        if (blank_line_matched_ == kBlankLine.size()) step_ = Step::kHead;
        break;
      }
      case Step::kHead:
        head_[head_bytes_++] = bytes[at++];
        if (head_bytes_ == 2) on_head();
        break;
      case Step::kExtendedLength:
        payload_left_ = payload_left_ << 8 | bytes[at++];
        if (--length_bytes_left_ == 0) on_length();
        break;
      case Step::kCodeHigh:
        code_high_ = bytes[at++];
        --payload_left_;
        step_ = Step::kCodeLow;
        break;
      case Step::kCodeLow: {
        const auto code = static_cast<std::uint16_t>(code_high_ << 8 | bytes[at]);
        if (std::find(std::begin(kCodesBeastRefuses), std::end(kCodesBeastRefuses), code) !=
            std::end(kCodesBeastRefuses)) {
          bytes[at] = static_cast<unsigned char>(kMendedCloseCode & 0xff);
          mended_code_ = code;
        }
        ++at;
        --payload_left_;
        step_ = payload_left_ > 0 ? Step::kPayload : Step::kHead;
        break;
      }
      case Step::kPayload: {
        const std::size_t skipped =
            static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size - at));
        at += skipped;
        payload_left_ -= skipped;
        if (payload_left_ == 0) step_ = Step::kHead;
        break;
      }
      case Step::kOff:
        return;
    }
  }
}

void CloseCodeMend::on_head() {
  head_bytes_ = 0;
  if ((head_[1] & 0x80) != 0) {
    step_ = Step::kOff;
    return;
  }
  const std::uint8_t length = head_[1] & 0x7f;
  payload_left_ = length < 126 ? length : 0;
  if (length < 126) return on_length();
  length_bytes_left_ = length == 126 ? 2 : 8;
  step_ = Step::kExtendedLength;
}

void CloseCodeMend::on_length() {
  // A control frame carries at most 125 bytes; a close frame with a longer length is refused by
  // the websocket layer and needs no mending.
  constexpr std::uint8_t kClose = 0x8;
  const bool close = (head_[0] & 0x0f) == kClose && payload_left_ >= 2 && payload_left_ <= 125;
  if (close) {
    step_ = Step::kCodeHigh;
  } else {
    step_ = payload_left_ > 0 ? Step::kPayload : Step::kHead;
  }
}

}  // namespace link_io

struct WebSocketConnection::Io {
  Target target;
  LinkTimings timings;
  std::optional<std::string> ca_bundle;
  std::optional<platform::Environment> environment;
  link_io::EventQueue events;
  std::atomic<bool> open{false};
  std::atomic<bool> close_requested{false};
  net::io_context ioc{1};
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<link_io::Session> session;
  // A send either posts its frame while the I/O thread still takes frames, or fails: no frame is
  // posted to an event loop that will not run it again.
  platform::Mutex post_mutex;
  bool accepting GUARDED_BY(post_mutex) = true;
  // The websocket I/O thread (run_io). Declared last, so that it is the first member to go: its
  // destructor asks it to stop, which closes a connection still running (normal closure), and
  // joins it while everything it uses is still there.
  std::jthread thread;

  // Creates the session and starts the I/O thread; on failure queues error and closed.
  void start() {
    // Reading resumes on the I/O thread; a post after the loop has ended is never run.
    events.set_room_callback([this] { net::post(ioc, [this] { resume_reading(); }); });
    const platform::Environment env = environment ? *environment : platform::read_environment();
    if (!choose_route(env) || !make_session(env)) return;
    net::post(ioc, [this] { session->start(); });
    thread = std::jthread([this](std::stop_token stop) { run_io(stop); });
  }

  // The proxy on the way, when the environment names one. False, with error and closed queued,
  // for a setting that cannot be used.
  bool choose_route(const platform::Environment& env) {
    try {
      target.proxy = choose_proxy(target, env);
    } catch (const utils::proxy::ProxyError& error) {
      end_unstarted({Event::kError, error.what(), true});
      return false;
    }
    if (target.proxy) {
      SPDLOG_LOGGER_DEBUG(utils::log::root(), "Opening websocket through the proxy {}",
                          target.proxy->address);
    }
    return true;
  }

  // The session of the target's kind, with its TLS context for wss://. False, with error and
  // closed queued, when it cannot be made (an unreadable CA bundle, say).
  bool make_session(const platform::Environment& env) {
    try {
      if (!target.tls) {
        session = link_io::make_plain_session(ioc, target, timings, events, open);
        return true;
      }
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      if (ca_bundle) {
        tls->load_verify_file(*ca_bundle);
      } else {
        tls->set_default_verify_paths();
      }
      // A hashed folder (SSL_CERT_DIR) widens what is trusted beside the bundle, as for the HTTP
      // calls; OpenSSL looks a folder's certificates up by subject as the chain needs them.
      if (const auto folder = platform::ca_folder(env)) tls->add_verify_path(*folder);
      session = link_io::make_tls_session(ioc, *tls, target, timings, events, open);
      return true;
    } catch (const std::exception& error) {
      end_unstarted({Event::kError, error.what()});
      return false;
    }
  }

  // A connection that never reached the I/O thread ends as a broken one does.
  void end_unstarted(Event error) {
    events.push(std::move(error));
    events.push({Event::kClosed, {}});
  }

  // The I/O thread: runs the connection until it has ended, then accounts for what is left. A
  // stop request closes the connection (normal closure) on the I/O thread.
  void run_io(const std::stop_token& stop) {
    utils::log::set_thread_name("websocket-io");
    const std::stop_callback close_on_stop(stop, [this] { post_close(); });
    try {
      ioc.run();
    } catch (const std::exception& error) {
      // Handlers do not throw; should one, the connection ends like a broken one.
      open.store(false);
      events.push({Event::kError, error.what()});
      events.push({Event::kClosed, {}});
    }
    drain();
  }

  // The room callback's work, on the I/O thread.
  void resume_reading() {
    if (session) session->resume_reading();
  }
  // The session exists whenever the I/O thread runs (it is made before the thread starts).
  void post_close() {
    net::post(ioc, [this] { session->close(link_io::CloseCode::kNormal); });
  }

  // After the connection has ended: stops taking frames, then runs what is still queued in the
  // event loop (frames sent meanwhile, completions of aborted writes), so that every frame is
  // accounted for by the session (sent or logged as dropped).
  void drain() noexcept {
    {
      platform::MutexLock lock(post_mutex);
      accepting = false;
    }
    try {
      ioc.restart();
      ioc.poll();
    } catch (const std::exception& error) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Ending the websocket connection failed\n{}",
                          utils::log::error_details(error));
    } catch (...) {
      SPDLOG_LOGGER_ERROR(utils::log::root(), "Ending the websocket connection failed");
    }
  }
};

utils::OrderedJson merge_identity(utils::OrderedJson message, const utils::OrderedJson& record) {
  if (!message.is_object()) {
    for (const auto& [key, value] : record.items()) message[key] = value;
    return message;
  }
  // The members move into an object sized for all of them: adding the identity to the message
  // itself would grow it, and growing copies the reply's result.
  auto& members = *message.get_ptr<utils::OrderedJson::object_t*>();
  utils::OrderedJson merged = utils::object_with_room(members.size() + record.size());
  auto& merged_members = *merged.get_ptr<utils::OrderedJson::object_t*>();
  for (auto& member : members) merged_members.emplace_back(member.first, std::move(member.second));
  for (const auto& [key, value] : record.items()) merged[key] = value;
  return merged;
}

WebSocketConnection::WebSocketConnection(const AgentIdentity& identity,
                                         MessageCallback messageCallback,
                                         EventCallback openCallback, EventCallback closureCallback,
                                         LinkOptions options)
    : server_name_(std::string(identity.protocol()) + identity.host.value_or("") + "/qlws"),
      message_callback_(std::move(messageCallback)),
      open_callback_(std::move(openCallback)),
      closure_callback_(std::move(closureCallback)),
      identity_record_(identity_record(identity)),
      frame_limit_(options.frame_limit),
      io_(std::make_unique<Io>()) {
  io_->target = parse_target(identity);
  io_->timings = options.timings;
  io_->ca_bundle = std::move(options.ca_bundle);
  io_->environment = std::move(options.environment);
}

WebSocketConnection::~WebSocketConnection() = default;

void WebSocketConnection::run() {
  SPDLOG_LOGGER_DEBUG(utils::log::root(), "Opening websocket using certificates located at: {}",
                      ca_bundle_path(io_->ca_bundle));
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
        if (io_->open.load() && !io_->close_requested.load()) {
          on_message(event.text);
        } else {
          drop_messages();
        }
        break;
      case Event::kError:
        if (event.proxy) {
          on_proxy_error(event.text);
        } else {
          on_error(event.text);
        }
        break;
      case Event::kStop:
        on_stop();
        break;
      case Event::kClosed:
        if (io_->thread.joinable()) io_->thread.join();
        on_close();
        return;
    }
  }
}

void WebSocketConnection::send(utils::OrderedJson message) {
  if (!io_->open.load()) throw WebSocketSendError("Connection is already closed.");
  // The caller's members are moved, not copied, into the message with the identity.
  auto merged = std::make_shared<const utils::OrderedJson>(
      merge_identity(std::move(message), identity_record_));
  // One byte beyond the limit tells a frame that is too large; the rest is only counted. Long
  // strings stay in the message, which the frame keeps until it is sent.
  utils::BorrowedText text = utils::wire_text_borrowing(*merged, frame_limit_ + 1, kBorrowFrom);
  std::string label = frame_label(*merged, text.full_size);
  if (text.full_size > frame_limit_) {
    throw FrameTooLargeError("The " + label + " is larger than the frame limit of " +
                             std::to_string(frame_limit_) + " bytes");
  }
  link_io::OutgoingFrame frame{std::move(text.own), std::move(label), std::move(text.borrowed),
                               std::move(merged)};
  platform::MutexLock lock(io_->post_mutex);
  if (!io_->accepting) throw WebSocketSendError("Connection is already closed.");
  net::post(io_->ioc, [io = io_.get(), frame = std::move(frame)]() mutable {
    // The session exists whenever the I/O thread runs (it is made before the thread starts).
    io->session->write(std::move(frame));
  });
}

void WebSocketConnection::close() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "WebSocketConnection.close() requested");
  close_with(link_io::CloseCode::kNormal);
}

void WebSocketConnection::go_away() { io_->events.push_first({Event::kStop, {}}); }

void WebSocketConnection::close_with(link_io::CloseCode code) {
  io_->close_requested.store(true);
  net::post(io_->ioc, [io = io_.get(), code] {
    if (io->session) io->session->close(code);
  });
}

void WebSocketConnection::on_stop() {
  if (io_->close_requested.exchange(true)) return;  // closing already
  SPDLOG_LOGGER_INFO(utils::log::root(), "Closing the websocket connection: the agent is stopping");
  close_with(link_io::CloseCode::kGoingAway);
  if (const std::size_t dropped = io_->events.drop_messages()) {
    SPDLOG_LOGGER_WARN(utils::log::root(),
                       "Dropped {} message(s) received before the agent stopped", dropped);
  }
}

void WebSocketConnection::drop_messages() {
  // The event in hand and those behind it: their replies could not be sent any more, and
  // handling them would only hold up the reconnect.
  const std::size_t dropped = 1 + io_->events.drop_messages();
  SPDLOG_LOGGER_WARN(utils::log::root(), "Dropped {} message(s) received before the connection {}",
                     dropped, io_->close_requested.load() ? "was closed by the agent" : "ended");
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
                        utils::log::exception_kind(error), utils::log::cut(message));
    SPDLOG_LOGGER_ERROR(utils::log::root(), "{}\n{}", utils::log::cut(error.what()),
                        utils::log::error_details(error));
  }
}

void WebSocketConnection::on_error(const std::string& error) {
  SPDLOG_LOGGER_INFO(utils::log::root(), "{}", error);
}

void WebSocketConnection::on_proxy_error(const std::string& error) {
  SPDLOG_LOGGER_ERROR(utils::log::root(), "{}", error);
}

void WebSocketConnection::on_close() {
  SPDLOG_LOGGER_INFO(utils::log::root(), "Websocket connection closed");
  if (closure_callback_) closure_callback_();
}

}  // namespace agent
