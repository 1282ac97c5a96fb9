/*
 * Opens test connections to numeric addresses, optionally from a chosen local address or with a
 * small receive buffer, and builds the log text that tests look for. One attempt reports failure
 * as an invalid socket, which the retrying form uses to decide whether to try again.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orlim::test {
namespace {

// A numeric IPv4 or IPv6 address with a port; false when `ip` is neither.
bool socketAddress(const std::string& ip, int port, sockaddr_storage& out, socklen_t& size) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  // Reached only when the text isn't IPv4. The family is set after a successful parse and later
  // selects the kind of socket.
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

net::Socket dialOnce(int port, const Dial& how) {
  sockaddr_storage server{};
  socklen_t serverSize = 0;
  if (!socketAddress(how.server, port, server, serverSize)) return {};
  net::Socket s(::socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return {};
  if (how.receiveBuffer > 0) {
    // Set before connecting, so the window that the peer is offered is small from the start.
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &how.receiveBuffer, sizeof how.receiveBuffer);
  }
  if (!how.from.empty()) {
    sockaddr_storage local{};
    socklen_t localSize = 0;
    // Port 0 leaves the local port to the system; only the source address is fixed.
    if (!socketAddress(how.from, 0, local, localSize) ||
        ::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), localSize) != 0) {
      return {};
    }
  }
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&server), serverSize) != 0) return {};
  return s;
}

net::Socket dial(int port, const Dial& how, std::chrono::milliseconds timeout) {
  net::Socket s;
  // Each try replaces the previous socket, so after a timeout the caller gets the last, invalid
  // one.
  eventually([&] { return (s = dialOnce(port, how)).valid(); }, timeout);
  return s;
}

// Port 0 avoids clashing with a port in use, and the temporary result is gone once the check
// returns.
bool hasIpv6Loopback() { return net::listenTcp("[::1]:0").ok(); }

std::string logEntry(const std::string& level, const std::string& message) {
  return " level=" + level + " msg=\"" + message + "\"\n";
}

}  // namespace orlim::test
