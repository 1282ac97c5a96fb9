// The socket layer: telling a connection to itself from a real one, and
// connecting without ever keeping one.

#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "frames.h"
#include "netns.h"

namespace orlim {
namespace {

sockaddr_in v4(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* ip, int port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  return a;
}

const sockaddr* any(const auto& a) { return reinterpret_cast<const sockaddr*>(&a); }

TEST(SameEndpoint, NeedsTheSameAddressAndPort) {
  const auto a = v4("127.0.0.1", 40000);
  const auto b6 = v6("::1", 40000);
  const auto mapped = v6("::ffff:127.0.0.1", 40000);
  struct Case {
    const char* what;
    const sockaddr* other;
    const sockaddr* self;
    bool same;
  };
  const auto sameV4 = v4("127.0.0.1", 40000);
  const auto otherPort = v4("127.0.0.1", 40001);
  const auto otherIp = v4("127.0.0.2", 40000);
  const auto sameV6 = v6("::1", 40000);
  const auto otherScope = v6("::1", 40000, 2);
  const Case cases[] = {
      {"IPv4, same address and port", any(sameV4), any(a), true},
      {"IPv4, other port", any(otherPort), any(a), false},
      {"IPv4, other address", any(otherIp), any(a), false},
      {"IPv6, same address and port", any(sameV6), any(b6), true},
      {"IPv6, other scope", any(otherScope), any(b6), false},
      {"IPv4 against the same address mapped into IPv6", any(mapped), any(a), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::sameEndpoint(c.self, c.other), c.same) << c.what;
    EXPECT_EQ(net::sameEndpoint(c.other, c.self), c.same) << c.what;
  }
}

// A socket bound to a port of its own and connected to that same address: the
// kernel makes it a connection to itself (a simultaneous open).
net::Socket connectedToItself() {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = v4("127.0.0.1", 0);
  if (::bind(s.fd(), any(addr), sizeof addr) != 0) return {};
  socklen_t len = sizeof addr;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  if (::connect(s.fd(), any(addr), sizeof addr) != 0) return {};
  return s;
}

TEST(SelfConnection, ToldFromTheTwoAddressesOfASocket) {
  test::Listener listener;
  net::Socket client = test::connectOnce(listener.port());
  ASSERT_TRUE(client);
  net::Socket server = listener.accept();
  ASSERT_TRUE(server);
  net::Socket self = connectedToItself();
  ASSERT_TRUE(self) << net::errorText(errno);
  net::Socket unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

  const struct {
    const char* what;
    int fd;
    bool self;
  } cases[] = {
      {"the connecting side of a pair", client.fd(), false},
      {"the accepted side of a pair", server.fd(), false},
      {"a socket connected to its own address", self.fd(), true},
      {"a socket with no peer", unconnected.fd(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::isSelfConnected(c.fd), c.self) << c.what;

  // What makes it harmful: every byte written comes back to the writer.
  ASSERT_TRUE(test::sendFrame(self, test::frame(253, {1, 2})));
  std::optional<TcpMessage> echoed = test::readFrame(self);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->type(), 253);
}

// Where the kernel must pick the radar's own port as the local one, a plain
// connect connects to itself; connectTcp refuses that link and leaves the
// port free for the peer that should listen there.
TEST(ConnectTcp, NeverKeepsAConnectionToItself) {
  constexpr int kPort = 40000;
  const std::string address = "127.0.0.1:" + std::to_string(kPort);
  std::string why;
  const bool entered = test::runWithOneEphemeralPort(kPort, why, [&] {
    const sockaddr_in at = v4("127.0.0.1", kPort);
    // The scenario is real: a bare connect there ends up connected to itself.
    {
      net::Socket raw(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(raw.fd(), any(at), sizeof at), 0) << net::errorText(errno);
      ASSERT_TRUE(net::isSelfConnected(raw.fd()));
      const linger reset{1, 0};  // leaves no TIME_WAIT behind for the next step
      ::setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    const net::Result<net::Socket> s = net::connectTcp(address);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.error, "dial tcp " + address + ": connected to itself");
    // The port is free at once, even for a listener without address reuse.
    net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener.fd(), any(at), sizeof at), 0) << net::errorText(errno);
  });
  if (!entered) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace orlim
