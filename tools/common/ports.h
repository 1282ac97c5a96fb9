#pragma once
// Loopback ports for the programs that a tool starts.

namespace orlim::tools {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
int freePort();

}  // namespace orlim::tools
