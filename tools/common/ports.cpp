/*
 * Lets the kernel pick the port: a socket bound to port 0 on loopback gets a free one, which is
 * read back before the socket closes.
 */
#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net.h"

namespace orlim::tools {

int freePort() {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace orlim::tools
