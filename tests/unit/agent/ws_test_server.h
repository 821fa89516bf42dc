// A small websocket server for the link tests (blocking Asio sockets on one thread of its own, one
// client at a time, no TLS):
// answers the upgrade, records the client's text messages (fragments joined) and pings, answers
// pings unless told not to, stops reading while told to (so the client's writes back up), and sends
// text frames or drops the connection on request. Thread-safe.
#pragma once

#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "loopback.h"
#include "utils/base64.h"

namespace agent::testing {

class TestWsServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit TestWsServer(int port = 0) : acceptor_(io_) {
    boost::system::error_code error;
    acceptor_.open(boost::asio::ip::tcp::v4(), error);
#ifndef _WIN32
    // A port given again soon after (a server restarted on it) is free to bind. On Windows the
    // option would let two sockets share a port instead, and a closed listener's port is free.
    if (!error) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor_.bind(test_support::loopback_endpoint(port), error);
    if (!error) acceptor_.listen(8, error);
    if (error) throw std::runtime_error("cannot listen: " + error.message());
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~TestWsServer() {
    pause_reading(false);
    stopping_ = true;
    drop();
    // A blocking accept is not woken by closing its socket everywhere: a connection wakes it.
    test_support::port_accepts(port_);
    thread_.join();
  }

  int port() const { return port_; }
  void answer_pings(bool on) { answer_pings_ = on; }
  // While paused, no further frame is read from the client (one being read is finished).
  void pause_reading(bool on) {
    {
      std::lock_guard lock(mutex_);
      paused_ = on;
    }
    changed_.notify_all();
  }
  int connections() const { return connections_; }
  int pings() {
    std::lock_guard lock(mutex_);
    return pings_;
  }

  // The next text frame from a client (in arrival order), or nullopt after `wait`.
  std::optional<std::string> next_frame(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [this] { return !frames_.empty(); })) return std::nullopt;
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  // Waits until the count of pings seen reaches `count`.
  bool wait_for_pings(int count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return pings_ >= count; });
  }
  // The upgrade request of the latest connection.
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  void send_text(const std::string& text) { write_frame(0x1, text); }
  // Bytes as they are, below the websocket framing (hand-made frames).
  void send_raw(const std::string& bytes) {
    std::lock_guard lock(write_mutex_);
    write_locked(bytes);
  }
  // Ends the current connection without a closing handshake. The server thread may be blocked
  // reading the same socket: a shutdown wakes it (Asio's sockets are its system sockets here).
  void drop() {
    std::lock_guard lock(write_mutex_);
    boost::system::error_code ignored;
    if (client_ != nullptr) client_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void serve() {
    while (!stopping_) {
      Socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      {
        std::lock_guard lock(write_mutex_);
        client_ = &socket;
      }
      ++connections_;
      if (handshake(socket)) read_frames(socket);
      std::lock_guard lock(write_mutex_);
      client_ = nullptr;
    }
  }

  static bool read_exact(Socket& socket, char* out, std::size_t size) {
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(out, size), error);
    return !error;
  }

  // Writes all of `bytes` to the current client, if any; write_mutex_ held.
  void write_locked(const std::string& bytes) {
    boost::system::error_code ignored;
    if (client_ != nullptr) boost::asio::write(*client_, boost::asio::buffer(bytes), ignored);
  }

  bool handshake(Socket& socket) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read_exact(socket, &c, 1)) return false;
      request.push_back(c);
    }
    std::string key;
    const auto at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) {
      key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    }
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string accept =
        utils::base64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    std::lock_guard lock(write_mutex_);
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(response), error);
    return !error;
  }

  void read_frames(Socket& socket) {
    std::string message;  // a text message arriving in fragments (the client may split them)
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !paused_ || stopping_; });
      }
      unsigned char head[2];
      if (!read_exact(socket, reinterpret_cast<char*>(head), 2)) return;
      const int opcode = head[0] & 0x0f;
      const bool final_fragment = (head[0] & 0x80) != 0;
      std::uint64_t length = head[1] & 0x7f;
      if (length == 126 || length == 127) {
        unsigned char extended[8];
        const std::size_t n = length == 126 ? 2 : 8;
        if (!read_exact(socket, reinterpret_cast<char*>(extended), n)) return;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | extended[i];
      }
      char mask[4] = {};
      if ((head[1] & 0x80) != 0 && !read_exact(socket, mask, 4)) return;
      std::string payload(static_cast<std::size_t>(length), '\0');
      if (!read_exact(socket, payload.data(), payload.size())) return;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
      if (opcode == 0x8) {  // close: answer it and end
        write_frame(0x8, payload.substr(0, 2));
        return;
      }
      std::lock_guard lock(mutex_);
      if (opcode == 0x9) {
        ++pings_;
        if (answer_pings_) write_frame(0xA, payload);
      } else if (opcode == 0x1 || opcode == 0x0) {
        if (opcode == 0x1) message.clear();
        message += payload;
        if (final_fragment) frames_.push_back(std::move(message));
      }
      changed_.notify_all();
    }
  }

  void write_frame(int opcode, const std::string& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
      frame.push_back(static_cast<char>(126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      frame.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
      }
    }
    frame += payload;
    std::lock_guard lock(write_mutex_);
    write_locked(frame);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> answer_pings_{true};
  std::atomic<int> connections_{0};
  std::thread thread_;

  std::mutex write_mutex_;
  // Guarded by write_mutex_: the connection being served (owned by the server thread), or null.
  Socket* client_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<std::string> frames_;
  std::string request_;
  int pings_ = 0;
  bool paused_ = false;
};

}  // namespace agent::testing
