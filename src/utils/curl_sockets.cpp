#include "utils/curl_sockets.h"

#include <cstdint>

#include "platform/private_files.h"

namespace utils::http {

namespace {

// libcurl opens its connections without close-on-exec; this keeps them from the test tool and
// any other program the agent starts. (Its internal wake-up socket pair cannot be reached.)
curl_socket_t open_connection_socket(void* /*context*/, curlsocktype /*purpose*/,
                                     curl_sockaddr* address) {
  const std::intptr_t fd =
      platform::open_private_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(fd);
}

}  // namespace

void open_private_connections(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_connection_socket);
}

}  // namespace utils::http
