// The allow list: which entries it takes, and which peers they let in.

#include "base/allowlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"

namespace orlim {
namespace {

// The peer as accept reports it: AF_INET for an IPv4 text, AF_INET6 otherwise.
sockaddr_storage peerAddress(const std::string& text) {
  sockaddr_storage storage{};
  sockaddr_in in{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    std::memcpy(&storage, &in, sizeof in);
    return storage;
  }
  sockaddr_in6 in6{};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(40000);
  std::memcpy(&storage, &in6, sizeof in6);
  return storage;
}

const sockaddr* any(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

TEST(AllowList, TakesAddressesAndPrefixesOnly) {
  struct Case {
    std::string entry;
    bool taken;
  };
  const Case cases[] = {
      {"192.0.2.7", true},
      {"10.0.0.0/8", true},
      {"0.0.0.0/0", true},
      {"192.0.2.7/32", true},
      {"192.0.2.7/24", true},  // bits past the prefix are ignored
      {"::1", true},
      {"::", true},
      {"fd00::/8", true},
      {"::/0", true},
      {"2001:db8::1/128", true},
      {"::ffff:10.0.0.0/104", true},
      {"FD00::AB", true},
      {"10.0.0.0/33", false},
      {"::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/-1", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/8/8", false},
      {"10.0.0.0/0x8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/1000", false},
      {"/8", false},
      {"", false},
      {"/", false},
      {"localhost", false},
      {"radar.example", false},
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"10.0.0.1.2", false},
      {"010.0.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1 ", false},
      {"10.0.0.1:5001", false},
      {"[::1]", false},
      {"fe80::1%lo", false},
      {"::1::2", false},
      {"*", false},
      {std::string("10.0.0.1\0junk", 13), false},
      {std::string("10.0.0.0/8\0", 11), false},
  };
  for (const Case& c : cases) {
    AllowList list;
    EXPECT_EQ(list.add(c.entry), c.taken) << c.entry;
    EXPECT_EQ(list.empty(), !c.taken) << c.entry;  // nothing added on refusal
  }
}

TEST(AllowList, PermitsPeersThatMatchAnEntry) {
  struct Case {
    std::vector<std::string> entries;
    std::string peer;
    bool permitted;
  };
  const Case cases[] = {
      // IPv4 entries and IPv4 peers.
      {{"192.0.2.7"}, "192.0.2.7", true},
      {{"192.0.2.7"}, "192.0.2.8", false},
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"192.0.2.128/25"}, "192.0.2.200", true},
      {{"192.0.2.128/25"}, "192.0.2.127", false},
      {{"192.0.2.7/24"}, "192.0.2.99", true},
      {{"172.16.0.0/12"}, "172.31.255.255", true},
      {{"172.16.0.0/12"}, "172.32.0.0", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"10.0.0.0/8", "192.0.2.7"}, "192.0.2.7", true},  // any entry will do
      {{"10.0.0.0/8", "192.0.2.7"}, "192.0.2.6", false},
      {{}, "127.0.0.1", false},  // an empty list lets nobody in
      // IPv4 peers on a dual-stack port arrive IPv4-mapped.
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
      {{"10.0.0.0/8"}, "::ffff:11.1.2.3", false},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},
      {{"0.0.0.0/0"}, "::ffff:1.2.3.4", true},
      // ...and only the mapped form is an IPv4 address in disguise.
      {{"10.0.0.0/8"}, "::10.1.2.3", false},
      {{"10.0.0.0/8"}, "64:ff9b::10.1.2.3", false},
      {{"0.0.0.0/0"}, "::1", false},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      // IPv6 entries and IPv6 peers.
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"fd00::/8"}, "fd12:3456::1", true},
      {{"fd00::/8"}, "fe00::1", false},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::1"}, "127.0.0.1", false},
      {{"fd00::/8"}, "10.0.0.1", false},
      // An IPv6 entry covers IPv4 peers as their mapped bytes, whichever
      // family the port listens on.
      {{"::ffff:10.0.0.0/104"}, "::ffff:10.9.9.9", true},
      {{"::ffff:10.0.0.0/104"}, "10.9.9.9", true},
      {{"::ffff:10.0.0.0/104"}, "11.9.9.9", false},
      {{"::/0"}, "192.0.2.1", true},
  };
  for (const Case& c : cases) {
    AllowList list;
    for (const std::string& entry : c.entries) ASSERT_TRUE(list.add(entry)) << entry;
    const sockaddr_storage peer = peerAddress(c.peer);
    EXPECT_EQ(list.permits(any(peer)), c.permitted)
        << c.peer << " against " << ::testing::PrintToString(c.entries);
  }
}

TEST(AllowList, OtherFamiliesMatchNothing) {
  AllowList list;
  ASSERT_TRUE(list.add("0.0.0.0/0"));
  ASSERT_TRUE(list.add("::/0"));
  sockaddr_storage storage{};
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(&storage, &un, sizeof un);
  EXPECT_FALSE(list.permits(any(storage)));
  storage.ss_family = AF_UNSPEC;
  EXPECT_FALSE(list.permits(any(storage)));
  EXPECT_FALSE(list.permits(nullptr));
}

// The peer that accept reports on a dual-stack port, for a client from the
// IPv4 loopback, is matched by the IPv4 entries.
TEST(AllowList, MatchesThePeerOfARealDualStackAccept) {
  net::Result<net::Socket> listener = net::listenTcp(":0");
  ASSERT_TRUE(listener) << listener.error;
  const std::string local = net::localAddress(listener.value.fd());
  const std::string port = local.substr(local.rfind(':') + 1);
  net::Result<net::Socket> client = net::connectTcp("127.0.0.1:" + port);
  ASSERT_TRUE(client) << client.error;
  net::Result<net::Accepted> accepted = net::acceptTcp(listener.value);
  ASSERT_TRUE(accepted) << accepted.error;

  AllowList loopback, elsewhere;
  ASSERT_TRUE(loopback.add("127.0.0.0/8"));
  ASSERT_TRUE(elsewhere.add("10.0.0.0/8"));
  ASSERT_TRUE(elsewhere.add("::1"));
  EXPECT_TRUE(loopback.permits(any(accepted.value.peer))) << accepted.value.remote;
  EXPECT_FALSE(elsewhere.permits(any(accepted.value.peer))) << accepted.value.remote;
}

}  // namespace
}  // namespace orlim
