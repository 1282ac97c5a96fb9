#pragma once
// The receiving end of a replay: every frame read from a link, each stamped
// the moment its last byte has been read.

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/net.h"

namespace orlim::test {

struct Arrival {
  std::uint8_t type;
  std::uint32_t number;  // the first four body bytes, little-endian (0 when fewer)
  std::chrono::steady_clock::time_point at;
  std::vector<std::uint8_t> bytes;  // the whole frame, header included
};

// Every frame until the peer closes the link: blocking reads, nothing else in
// the loop, so that the stamps are tight.
std::vector<Arrival> receiveAll(const net::Socket& link);

// The frames' numbers, in the order they came.
std::vector<std::uint32_t> numbers(const std::vector<Arrival>& arrivals);

}  // namespace orlim::test
