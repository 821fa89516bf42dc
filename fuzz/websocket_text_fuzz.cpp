// Bytes from the server after the websocket upgrade, read the way the link reads them (client
// role, a bound on the message size), and each message handed on through the link's event queue.
// Whatever the frames are (fragments, control frames between them, masks, reserved bits, lengths
// that lie), reading ends or hands on whole messages within the bound.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/link/websocket_session.h"
#include "fuzz_support.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Small, so that inputs of a few KiB reach the limit; the link applies the same check with its
// own (much larger) bound.
constexpr std::size_t kFuzzMessageMax = 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  websocket::stream<beast::test::stream> client(io);
  websocket::stream<beast::test::stream> server(io);
  client.next_layer().connect(server.next_layer());
  client.read_message_max(kFuzzMessageMax);
  bool opened = false;
  server.async_accept([](beast::error_code) {});
  client.async_handshake("server", "/qlws", [&](beast::error_code ec) { opened = !ec; });
  io.run();
  if (!opened) std::abort();

  // The server's side writes the input as raw bytes below the websocket layer, then hangs up.
  boost::asio::write(server.next_layer(), boost::asio::buffer(data, size));
  server.next_layer().close();

  agent::link_io::EventQueue queue;
  beast::flat_buffer incoming;
  for (;;) {
    beast::error_code ec;
    client.read(incoming, ec);
    if (ec) break;
    std::string message = beast::buffers_to_string(incoming.data());
    incoming.consume(incoming.size());
    if (message.size() > kFuzzMessageMax) std::abort();
    // What the link refuses breaks the connection.
    if (!agent::link_io::may_hand_on(client.got_text(), message)) break;
    queue.push_message(std::move(message));
    (void)queue.pop();
  }
  return 0;
}
