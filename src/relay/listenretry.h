#pragma once
// Listening that waits out a passing shortage of descriptors or memory: with
// every descriptor in use, a port that listens again (the control port after
// each client) must not end the relay; it listens once something is released.

#include <stop_token>
#include <string>

#include "base/logthrottle.h"
#include "base/net.h"

namespace orlim {

// Listens at `address`. A failure for want of descriptors or memory is logged
// as a warning (through `throttle`: at most one line per period, counting the
// attempts it stands for) and tried again after a short pause, until listening
// succeeds or `stop` is requested. Returns the listener, or the failure of
// net::listenTcp; a stop fails with ECANCELED and no text.
net::Result<net::Socket> listenWaitingOutShortage(const std::string& address,
                                                  const std::stop_token& stop,
                                                  LogThrottle& throttle);

}  // namespace orlim
