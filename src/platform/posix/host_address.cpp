#include "platform/host_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
namespace {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

using AddrInfo = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

AddrInfo resolve(const std::string& name, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) found = nullptr;
  return AddrInfo(found, [](addrinfo* list) {
    if (list != nullptr) freeaddrinfo(list);
  });
}

std::string ipv4_text(const sockaddr* address) {
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

// Local address of the route to the internet; nothing is sent by connecting a UDP socket.
std::string routed_address() {
#if defined(SOCK_CLOEXEC)
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
#endif
  if (fd < 0) return {};
  std::string result;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(53);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      result = ipv4_text(reinterpret_cast<sockaddr*>(&local));
    }
  }
  close(fd);
  return result;
}

}  // namespace

std::string local_ipv4_address() {
  const std::string name = host_name();
  if (name.empty()) return "127.0.0.1";
  const AddrInfo found = resolve(name, AF_INET, 0);
  if (!found) return "127.0.0.1";
  for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
    const std::string text = ipv4_text(entry->ai_addr);
    if (!text.empty() && !text.starts_with("127.")) return text;
  }
  const std::string routed = routed_address();
  return routed.empty() ? "127.0.0.1" : routed;
}

std::string fully_qualified_domain_name() {
  const std::string name = host_name();
  if (name.empty()) return name;
  std::vector<std::string> names;
  const AddrInfo found = resolve(name, AF_UNSPEC, AI_CANONNAME);
  for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_canonname != nullptr) names.emplace_back(entry->ai_canonname);
    char reverse[NI_MAXHOST] = {};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, reverse, sizeof reverse, nullptr, 0,
                    NI_NAMEREQD) == 0) {
      names.emplace_back(reverse);
    }
  }
  for (const std::string& candidate : names) {
    if (candidate.find('.') != std::string::npos) return candidate;
  }
  return name;
}

PortAnswer probe_loopback_port(int port, std::chrono::milliseconds timeout) {
#if defined(SOCK_CLOEXEC)
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
#endif
  if (fd < 0) return PortAnswer::kNoAnswer;
  // Non-blocking, so that a listener with a full backlog (SYN dropped) costs `timeout` at most.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PortAnswer answer = PortAnswer::kRefused;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    answer = PortAnswer::kAccepts;
  } else if (errno == EINPROGRESS) {
    pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
    if (poll(&wait, 1, static_cast<int>(timeout.count())) != 1) {
      answer = PortAnswer::kNoAnswer;
    } else {
      int error = 0;
      socklen_t size = sizeof error;
      const bool read = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0;
      answer = read && error == 0 ? PortAnswer::kAccepts : PortAnswer::kRefused;
    }
  }
  close(fd);
  return answer;
}

}  // namespace platform
