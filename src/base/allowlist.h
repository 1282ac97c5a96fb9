#pragma once
// AllowList: the peers a port takes, as IPv4 and IPv6 addresses and CIDR
// prefixes ("10.0.0.0/8", "192.0.2.7", "::1", "fd00::/8").

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orlim {

class AllowList {
 public:
  // Adds one entry; false (and nothing added) when it is not an address or a
  // prefix of one, or its prefix length is out of range.
  bool add(std::string_view entry);

  // True when the address matches an entry. An IPv4 peer on a dual-stack
  // socket (an IPv4-mapped IPv6 address) matches the IPv4 entries; any other
  // family matches nothing.
  bool permits(const sockaddr* peer) const;

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    bool v4 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 entries use the first 4
    unsigned prefix = 0;                   // bits that must match
  };
  std::vector<Entry> entries_;
};

}  // namespace orlim
