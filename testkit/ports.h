#pragma once
// Loopback ports and addresses for the relays that tests and tools start.

#include <string>

namespace orlim::kit {

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// ephemeral range and reserved for this process alone: no other process that
// asks here is given it, and no socket that binds port 0 or connects takes it.
int freePort();

// "127.0.0.1:<port>".
std::string loopback(int port);
// The port of an "ip:port" address text.
int portOf(const std::string& address);

}  // namespace orlim::kit
