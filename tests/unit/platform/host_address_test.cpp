#include "platform/host_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port that never accepts.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, backlog);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (const int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Connects until the accept queue is full: the kernel then drops further connects.
  void fill_accept_queue() {
    for (int i = 0; i < 8 && probe_loopback_port(port_, 50ms) == PortAnswer::kAccepts; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      clients_.push_back(fd);
    }
  }
  void close_listener() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> clients_;
};

TEST(ProbeLoopbackPort, TellsAListenerFromAClosedPortAndFromAFullAcceptQueue) {
  Listener listener(0);
  EXPECT_EQ(probe_loopback_port(listener.port(), 1s), PortAnswer::kAccepts);
  // A listener that is too busy to accept drops the connect: it still listens.
  listener.fill_accept_queue();
  EXPECT_EQ(probe_loopback_port(listener.port(), 50ms), PortAnswer::kNoAnswer);
  listener.close_listener();
  EXPECT_EQ(probe_loopback_port(listener.port(), 1s), PortAnswer::kRefused);
}

}  // namespace
}  // namespace platform
