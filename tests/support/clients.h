#pragma once
// Clients of the relay's ports as the tests of its limits need them: from a
// chosen loopback address, over IPv6, or with a small receive window, so that
// a client that stops reading is soon full; and the log lines about them.

#include <string>

#include "base/net.h"
#include "e2e.h"

namespace orlim::test {

struct Dial {
  std::string server = "127.0.0.1";  // the address connected to, IPv4 or IPv6
  std::string from{};                // the local address bound first; empty: any
  int receiveBuffer = 0;             // SO_RCVBUF set before connecting; 0: the system's
};

// One connection attempt to `port` of `how.server`; an invalid socket when it fails.
net::Socket dialOnce(int port, const Dial& how = {});
// The same, retried until the port listens or the time is up.
net::Socket dial(int port, const Dial& how = {}, std::chrono::milliseconds timeout = kWait);

// True when this machine can listen on the IPv6 loopback address.
bool hasIpv6Loopback();

// How the relay's log ends a line with this level and message, for a message
// that needs quoting for its blanks and holds nothing that the quoting escapes.
std::string logEntry(const std::string& level, const std::string& message);

}  // namespace orlim::test
