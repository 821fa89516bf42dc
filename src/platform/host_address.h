// The machine's network identity as the server sees it: its IPv4 address and its fully
// qualified domain name. Blocking name look-ups; safe from any thread.
#pragma once

#include <string>

namespace platform {

// The first IPv4 address of the local host name that does not begin with "127."; else the local
// address of a UDP socket connected (no datagram sent) to 8.8.8.8:53; "127.0.0.1" when both fail.
std::string local_ipv4_address();

// The first name containing a dot among the names the local host name resolves to; else the
// host name itself.
std::string fully_qualified_domain_name();

}  // namespace platform
