// The machine's network identity as the server sees it: its IPv4 address and its fully
// qualified domain name; and whether a local port is taken. Blocking calls; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The first IPv4 address of the local host name that does not begin with "127."; else the local
// address of a UDP socket connected (no datagram sent) to 8.8.8.8:53; "127.0.0.1" when both fail.
std::string local_ipv4_address();

// The first name containing a dot among the names the local host name resolves to; else the
// host name itself.
std::string fully_qualified_domain_name();

// How 127.0.0.1:`port` answers a TCP connect (the connection is closed at once): accepted,
// refused (nothing listens), or no answer within `timeout`. A listener whose accept queue is full
// drops the connect rather than refusing it, so no answer does not mean that nothing listens.
// Windows releases before 10 version 2004 report a refusal as no answer.
enum class PortAnswer { kAccepts, kRefused, kNoAnswer };
PortAnswer probe_loopback_port(int port, std::chrono::milliseconds timeout);

}  // namespace platform
