#include "platform/host_address.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// A listening socket on a free loopback port that never accepts (Asio: Winsock or BSD sockets).
class Listener {
 public:
  explicit Listener(int backlog) : acceptor_(io_) {
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen(backlog);
    port_ = acceptor_.local_endpoint().port();
  }

  int port() const { return port_; }
  // Connects until the accept queue is full: the kernel then drops further connects.
  void fill_accept_queue() {
    for (int i = 0; i < 8 && probe_loopback_port(port_, 50ms) == PortAnswer::kAccepts; ++i) {
      tcp::socket& client = clients_.emplace_back(io_);
      client.open(tcp::v4());
      client.non_blocking(true);
      boost::system::error_code pending;  // would block: the handshake goes on in the kernel
      client.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port_)},
                     pending);
    }
  }
  void close_listener() { acceptor_.close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<tcp::socket> clients_;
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
