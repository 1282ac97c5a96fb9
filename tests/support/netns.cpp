/*
 * Moves a thread into a network namespace of its own and changes settings there: loopback up, the
 * ephemeral port range, the IPv6 loopback address. Since unshare affects just the calling thread,
 * the two run functions start a thread, enter and run the body on it, and join it before they
 * return. The PrivateNetwork object lives outside that thread and keeps the range setting open
 * until it is destroyed.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/net.h"

namespace orlim::test {

namespace {

bool bringLoopbackUp(std::string& why) {
  net::Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.fd(), SIOCGIFFLAGS, &ifr) != 0) {
    why = "loopback flags: " + net::errorText(errno);
    return false;
  }
  // A new network namespace starts with its loopback down. The flags were read first so that
  // adding IFF_UP keeps the others.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s.fd(), SIOCSIFFLAGS, &ifr) != 0) {
    why = "loopback up: " + net::errorText(errno);
    return false;
  }
  return true;
}

}  // namespace

PrivateNetwork::~PrivateNetwork() {
  if (rangeFd_ >= 0) ::close(rangeFd_);
}

bool PrivateNetwork::enter(std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = "no network namespace of our own: " + net::errorText(errno);
    return false;
  }
  return bringLoopbackUp(why);
}

bool PrivateNetwork::enterWithOneEphemeralPort(int port, std::string& why) {
  if (!enter(why)) return false;
  // A network setting belongs to the namespace of the thread that opens it.
  rangeFd_ = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
  if (rangeFd_ < 0 || !setEphemeralRange(port, port)) {
    why = "port range: " + net::errorText(errno);
    return false;
  }
  return true;
}

// Writes through the descriptor opened on entry, which ties the change to that namespace whichever
// thread calls. The range 40000 to 40010 is written as "40000 40010" and a line feed; a short
// write counts as failure. Without that descriptor rangeFd_ is -1 and the write fails.
bool PrivateNetwork::setEphemeralRange(int low, int high) {
  const std::string range = std::to_string(low) + " " + std::to_string(high) + "\n";
  return ::pwrite(rangeFd_, range.data(), range.size(), 0) == static_cast<ssize_t>(range.size());
}

bool PrivateNetwork::removeIpv6Loopback(std::string& why) {
  // The kernel's struct in6_ifreq, which the C library does not declare.
  struct {
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
  } request{};
  request.address = in6addr_loopback;
  request.prefixLength = 128;
  request.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
  net::Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // if_nametoindex returns 0 when there is no interface of that name.
  if (!s || request.interfaceIndex == 0 || ::ioctl(s.fd(), SIOCDIFADDR, &request) != 0) {
    why = "removing ::1: " + net::errorText(errno);
    return false;
  }
  return true;
}

bool runWithOneEphemeralPort(int port, std::string& why, const std::function<void()>& body) {
  PrivateNetwork network;
  bool entered = false;
  std::thread([&] {
    entered = network.enterWithOneEphemeralPort(port, why);
    if (entered) body();
  }).join();
  return entered;
}

bool runInPrivateNetwork(std::string& why, const std::function<void()>& body) {
  PrivateNetwork network;
  bool entered = false;
  std::thread([&] {
    entered = network.enter(why);
    if (entered) body();
  }).join();
  return entered;
}

}  // namespace orlim::test
