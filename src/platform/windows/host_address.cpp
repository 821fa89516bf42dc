// Windows side of platform/host_address.h over Winsock. Winsock needs WSAStartup once per
// process before any call; each function here starts it for its own use (the count is kept by
// the system, so nesting with other users of Winsock is safe).
#include "platform/host_address.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
// winsock2.h before ws2tcpip.h
#include <ws2tcpip.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/private_files.h"

namespace platform {
namespace {

class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

Socket private_socket(int type) {
  const std::intptr_t s = open_private_socket(AF_INET, type, 0);
  return Socket(s == -1 ? INVALID_SOCKET : static_cast<SOCKET>(s));
}

// The host name in the ANSI code page: a name outside ASCII is rare, and resolving it only needs
// the same form back.
std::string host_name() {
  char name[256] = {};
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
  const Socket s = private_socket(SOCK_DGRAM);
  if (s.get() == INVALID_SOCKET) return {};
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(53);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return {};
  sockaddr_in local{};
  int length = sizeof local;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  return ipv4_text(reinterpret_cast<sockaddr*>(&local));
}

}  // namespace

std::string local_ipv4_address() {
  const WinsockUse winsock;
  if (!winsock.started()) return "127.0.0.1";
  const std::string name = host_name();
  if (name.empty()) return "127.0.0.1";
  const AddrInfo found = resolve(name, AF_INET, 0);
  for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
    const std::string text = ipv4_text(entry->ai_addr);
    if (!text.empty() && !text.starts_with("127.")) return text;
  }
  const std::string routed = routed_address();
  return routed.empty() ? "127.0.0.1" : routed;
}

std::string fully_qualified_domain_name() {
  const WinsockUse winsock;
  const std::string name = winsock.started() ? host_name() : std::string();
  if (name.empty()) return name;
  std::vector<std::string> names;
  const AddrInfo found = resolve(name, AF_UNSPEC, AI_CANONNAME);
  for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_canonname != nullptr) names.emplace_back(entry->ai_canonname);
    char reverse[NI_MAXHOST] = {};
    if (getnameinfo(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen), reverse,
                    sizeof reverse, nullptr, 0, NI_NAMEREQD) == 0) {
      names.emplace_back(reverse);
    }
  }
  for (const std::string& candidate : names) {
    if (candidate.find('.') != std::string::npos) return candidate;
  }
  return name;
}

PortAnswer probe_loopback_port(int port, std::chrono::milliseconds timeout) {
  const WinsockUse winsock;
  if (!winsock.started()) return PortAnswer::kNoAnswer;
  const Socket s = private_socket(SOCK_STREAM);
  if (s.get() == INVALID_SOCKET) return PortAnswer::kNoAnswer;
  // Non-blocking, so that a listener with a full backlog costs `timeout` at most.
  u_long non_blocking = 1;
  ioctlsocket(s.get(), FIONBIO, &non_blocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return PortAnswer::kAccepts;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return PortAnswer::kRefused;
  // A completed connect makes the socket writable; a refused one shows as POLLERR or POLLHUP
  // (Windows releases before 10 version 2004 report a refusal not at all, which then costs the
  // whole `timeout` and answers kNoAnswer).
  WSAPOLLFD wait{};
  wait.fd = s.get();
  wait.events = POLLWRNORM;
  if (WSAPoll(&wait, 1, static_cast<INT>(timeout.count())) != 1) return PortAnswer::kNoAnswer;
  if ((wait.revents & (POLLERR | POLLHUP)) != 0) return PortAnswer::kRefused;
  int error = 0;
  int size = sizeof error;
  const bool read =
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0;
  return read && error == 0 ? PortAnswer::kAccepts : PortAnswer::kRefused;
}

}  // namespace platform
