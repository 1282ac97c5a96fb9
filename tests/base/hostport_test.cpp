// Parsing "host:port": the one parser behind every listen and connect.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/net.h"

namespace orlim::net {
namespace {

TEST(HostPort, SplitsAndReadsThePort) {
  struct Case {
    const char* address;
    const char* protocol;
    const char* host;         // when the address is valid
    std::optional<int> port;  // nothing: an error
    const char* error = "";   // the error's text otherwise
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "tcp", "127.0.0.1", 8080},
      {":5001", "tcp", "", 5001},
      {"localhost:0", "tcp", "localhost", 0},
      {"127.0.0.1:", "tcp", "127.0.0.1", 0},  // an empty port is 0
      {"[::1]:65535", "tcp", "::1", 65535},
      {"[::1]:", "tcp", "::1", 0},
      {"host:00080", "tcp", "host", 80},
      {"host:http", "tcp", "host", 80},  // a service name
      {"host:syslog", "udp", "host", 514},
      {"127.0.0.1:65536", "tcp", "", {}, "address 65536: invalid port"},
      {"127.0.0.1:108537", "tcp", "", {}, "address 108537: invalid port"},
      {"[::1]:108537", "tcp", "", {}, "address 108537: invalid port"},
      {"127.0.0.1:99999999999999999999",
       "tcp",
       "",
       {},
       "address 99999999999999999999: invalid port"},
      {"127.0.0.1:-1", "tcp", "", {}, "address -1: invalid port"},
      {"127.0.0.1:+80", "tcp", "", {}, "address +80: invalid port"},
      {"127.0.0.1: 80", "tcp", "", {}, "address  80: invalid port"},
      {"127.0.0.1:0x50", "tcp", "", {}, "address 0x50: invalid port"},
      {"host:nosuchservice", "tcp", "", {}, "address nosuchservice: invalid port"},
      {"host:tftp", "udp", "host", 69},
      {"host:tftp", "tcp", "", {}, "address tftp: invalid port"},  // a UDP service only
      {"127.0.0.1", "tcp", "", {}, "address 127.0.0.1: missing port in address"},
      {"", "tcp", "", {}, "address : missing port in address"},
      {"::1:80", "tcp", "", {}, "address ::1:80: too many colons in address"},
      {"[::1:80", "tcp", "", {}, "address [::1:80: missing ']' in address"},
      {"[::1]80", "tcp", "", {}, "address [::1]80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.protocol);
    const Result<HostPort> hp = parseHostPort(c.address, c.protocol);
    ASSERT_EQ(hp.ok(), c.port.has_value()) << hp.error;
    if (hp) {
      EXPECT_EQ(hp.value.host, c.host);
      EXPECT_EQ(hp.value.port, *c.port);
    } else {
      EXPECT_EQ(hp.error, c.error);
    }
  }
}

// Listening and connecting both refuse a port out of range instead of using
// what is left of it modulo 65536.
TEST(HostPort, ListenAndConnectRefuseAnInvalidPort) {
  for (const std::string port : {"108537", "65536", "-1", "nosuchservice"}) {
    const std::string address = "127.0.0.1:" + port;
    const Result<Socket> listener = listenTcp(address);
    EXPECT_FALSE(listener);
    EXPECT_EQ(listener.error, "listen tcp " + address + ": address " + port + ": invalid port");
    const Result<Socket> client = connectTcp(address);
    EXPECT_FALSE(client);
    EXPECT_EQ(client.error, "dial tcp " + address + ": address " + port + ": invalid port");
  }
}

TEST(HostPort, AnEmptyPortListensOnAPortOfTheSystemsChoice) {
  const Result<Socket> listener = listenTcp("127.0.0.1:");
  ASSERT_TRUE(listener) << listener.error;
  const std::string local = localAddress(listener.value.fd());
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  EXPECT_NE(local, "127.0.0.1:0");
  // And a connection to that address by the same parser reaches it.
  const Result<Socket> client = connectTcp(local);
  EXPECT_TRUE(client) << client.error;
}

}  // namespace
}  // namespace orlim::net
