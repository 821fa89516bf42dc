// A small websocket server for the link tests (POSIX sockets, one client at a time, no TLS):
// answers the upgrade, records the client's text messages (fragments joined) and pings, answers
// pings unless told not to, stops reading while told to (so the client's writes back up), and sends
// text frames or drops the connection on request. Thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "utils/base64.h"

namespace agent::testing {

class TestWsServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit TestWsServer(int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestWsServer() {
    pause_reading(false);
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    drop();
    thread_.join();
    ::close(listener_);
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
    if (client_ >= 0) ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Ends the current connection without a closing handshake.
  void drop() {
    std::lock_guard lock(write_mutex_);
    if (client_ >= 0) shutdown(client_, SHUT_RDWR);
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(write_mutex_);
        client_ = fd;
      }
      ++connections_;
      if (handshake(fd)) read_frames(fd);
      {
        std::lock_guard lock(write_mutex_);
        client_ = -1;
      }
      ::close(fd);
    }
  }

  bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
      const ssize_t got = recv(fd, out, size, 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool handshake(int fd) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!read_exact(fd, &c, 1)) return false;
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
    return ::send(fd, response.data(), response.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(response.size());
  }

  void read_frames(int fd) {
    std::string message;  // a text message arriving in fragments (the client may split them)
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !paused_ || stopping_; });
      }
      unsigned char head[2];
      if (!read_exact(fd, reinterpret_cast<char*>(head), 2)) return;
      const int opcode = head[0] & 0x0f;
      const bool final_fragment = (head[0] & 0x80) != 0;
      std::uint64_t length = head[1] & 0x7f;
      if (length == 126 || length == 127) {
        unsigned char extended[8];
        const std::size_t n = length == 126 ? 2 : 8;
        if (!read_exact(fd, reinterpret_cast<char*>(extended), n)) return;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | extended[i];
      }
      char mask[4] = {};
      if ((head[1] & 0x80) != 0 && !read_exact(fd, mask, 4)) return;
      std::string payload(static_cast<std::size_t>(length), '\0');
      if (!read_exact(fd, payload.data(), payload.size())) return;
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
    if (client_ >= 0) ::send(client_, frame.data(), frame.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> answer_pings_{true};
  std::atomic<int> connections_{0};
  std::thread thread_;

  std::mutex write_mutex_;
  // Guarded by write_mutex_:
  int client_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<std::string> frames_;
  std::string request_;
  int pings_ = 0;
  bool paused_ = false;
};

}  // namespace agent::testing
