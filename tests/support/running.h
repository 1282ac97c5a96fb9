#pragma once
// A running proxy with everything it needs to start: a fake radar that takes
// its link and stays silent, a dump folder, and free ports for the control
// port and the status service. The log stays quiet until the shutdown.

#include <memory>
#include <string>

#include "configs.h"
#include "e2e.h"

namespace orlim::test {

struct RunningProxy {
  Listener radar;
  net::Socket link;  // the proxy's radar link, as the fake radar accepted it
  std::unique_ptr<Process> proxy;
};

// Starts the proxy on `config` (whose radar, dump folder and, unless given,
// control port and http are filled in here) and waits until it catches SIGINT
// and SIGTERM and its radar link is up (and, when `linkLogged`, until
// "Connection established" is logged).
std::unique_ptr<RunningProxy> startRunning(const TempDir& dir, RelayConfig config,
                                           Output output = Output::File, bool linkLogged = true);

}  // namespace orlim::test
