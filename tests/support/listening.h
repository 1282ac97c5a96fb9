#pragma once
// Loopback TCP sockets as the kernel's socket table lists them: whether a port
// listens, read there so that looking does not make a client (a probe
// connection would be served), and which socket a connection is.

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace orlim::test {

// The inode of a loopback TCP socket with this local port, as the kernel's
// socket table lists it: the connection to `remotePort`, or with no remote port
// the listener. Empty when there is none.
inline std::string socketInode(int localPort, int remotePort = 0) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", localPort);
  const std::string remote =
      remotePort == 0 ? "00000000:0000" : fmt::format("0100007F:{:04X}", remotePort);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout,
        inode;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    const bool listener = state == "0A";  // 0A: LISTEN
    if (localAddress == local && remoteAddress == remote && listener == (remotePort == 0)) {
      return inode;
    }
  }
  return "";
}

inline bool listening(int port) { return !socketInode(port).empty(); }

}  // namespace orlim::test
