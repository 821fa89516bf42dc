// Loopback TCP helpers of the tests, portable through Boost.Asio: a free port, whether a port
// accepts connections, and a socket that listens but never accepts. Test code only; each object
// is used by one thread.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

namespace test_support {

inline boost::asio::ip::tcp::endpoint loopback_endpoint(int port) {
  return {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

// A port that was free a moment ago (bound to port 0 and released): for peers that take their
// port on the command line.
inline int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, loopback_endpoint(0));
  return acceptor.local_endpoint().port();
}

// True when a connection to 127.0.0.1:`port` is accepted (or queued) now.
inline bool port_accepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(loopback_endpoint(port), error);
  return !error;
}

// A listening socket that is bound but never accepts; with a full accept queue new connections
// hang in the handshake.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind(loopback_endpoint(0));
    port_ = acceptor_.local_endpoint().port();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Listens without ever accepting: connections complete in the kernel and their requests are
  // never answered.
  void listen_unanswered() { acceptor_.listen(16); }
  // Listens with an accept queue of one and fills it. The fillers connect asynchronously on an
  // io_context that never runs: a synchronous connect would wait for the handshake, which never
  // ends once the queue is full.
  void listen_full() {
    acceptor_.listen(0);
    for (int i = 0; i < 2; ++i) {
      auto& filler = fillers_.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(io_));
      filler->async_connect(loopback_endpoint(port_), [](const boost::system::error_code&) {});
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers_;
};

}  // namespace test_support
