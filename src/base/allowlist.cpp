// An entry is an address and the number of its leading bits that must match.
// A peer is compared in both forms it may take: an IPv4 address (its own, or
// the one inside an IPv4-mapped IPv6 address) against the IPv4 entries, and
// its IPv6 bytes (an IPv4 peer as ::ffff:a.b.c.d) against the IPv6 entries. So
// a peer is judged the same whether its port listens on IPv4 alone or on both
// families.
#include "base/allowlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace orlim {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

// The prefix length after the slash: decimal digits only, at most `limit`.
std::optional<unsigned> prefixLength(std::string_view text, unsigned limit) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The peer's address in both forms; either may be missing.
struct Peer {
  std::optional<Bytes> v4;  // the first 4 bytes
  std::optional<Bytes> v6;
};

Peer peerOf(const sockaddr* address) {
  Peer peer;
  if (address == nullptr) return peer;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    Bytes v4{}, v6{};
    std::memcpy(v4.data(), &in.sin_addr, 4);
    std::memcpy(v6.data(), kMappedPrefix, 12);
    std::memcpy(v6.data() + 12, &in.sin_addr, 4);
    peer.v4 = v4;
    peer.v6 = v6;
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    Bytes v6{};
    std::memcpy(v6.data(), &in6.sin6_addr, 16);
    peer.v6 = v6;
    if (std::memcmp(v6.data(), kMappedPrefix, 12) == 0) {
      Bytes v4{};
      std::memcpy(v4.data(), v6.data() + 12, 4);
      peer.v4 = v4;
    }
  }
  return peer;
}

}  // namespace

bool AllowList::add(std::string_view entry) {
  // inet_pton reads up to a NUL: "10.0.0.1\0junk" must not pass as 10.0.0.1.
  if (entry.find('\0') != std::string_view::npos) return false;
  const std::size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  Entry e;
  if (inet_pton(AF_INET, address.c_str(), e.bytes.data()) == 1) {
    e.v4 = true;
  } else if (inet_pton(AF_INET6, address.c_str(), e.bytes.data()) != 1) {
    return false;  // junk, a host name, an empty text, or a scoped address
  }
  const unsigned width = e.v4 ? 32 : 128;
  e.prefix = width;
  if (slash != std::string_view::npos) {
    std::optional<unsigned> length = prefixLength(entry.substr(slash + 1), width);
    if (!length) return false;
    e.prefix = *length;
  }
  // Bits past the prefix are ignored: 192.0.2.7/24 is the network 192.0.2.0/24.
  entries_.push_back(e);
  return true;
}

bool AllowList::permits(const sockaddr* address) const {
  const Peer peer = peerOf(address);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const std::optional<Bytes>& mine = e.v4 ? peer.v4 : peer.v6;
    return mine && samePrefix(e.bytes, *mine, e.prefix);
  });
}

}  // namespace orlim
