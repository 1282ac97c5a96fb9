#pragma once
// Whether a TCP port listens on 127.0.0.1, read from the kernel's socket table
// so that looking does not make a client (a probe connection would be served).

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

namespace orlim::test {

inline bool listening(int port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    if (localAddress == local && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

}  // namespace orlim::test
