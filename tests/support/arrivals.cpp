/*
 * Splits a byte stream into frames by the length in each header and keeps them in arrival order
 * with a time stamp. The end of the link, even in the middle of a frame, ends the list, and an
 * incomplete frame is dropped.
 */
#include "arrivals.h"

#include <sys/socket.h>

#include "frame/tcpmessage.h"

namespace orlim::test {
namespace {

// Reads exactly `size` bytes, blocking; false at the end of the link.
bool readExact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    // Zero is the peer's orderly close and a negative result an error; both count as the end.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<Arrival> receiveAll(const net::Socket& link) {
  std::vector<Arrival> arrivals;
  std::uint8_t header[kHeaderSize];
  std::vector<std::uint8_t> body;
  while (readExact(link.fd(), header, kHeaderSize)) {
    // The length is little-endian and excludes the header: bytes 0x10 0x01 give 272.
    body.resize(header[0] | (header[1] << 8));
    if (!readExact(link.fd(), body.data(), body.size())) break;
    const auto at = std::chrono::steady_clock::now();
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < 4 && i < body.size(); ++i) number |= body[i] << (8 * i);
    std::vector<std::uint8_t> bytes(header, header + kHeaderSize);
    bytes.insert(bytes.end(), body.begin(), body.end());
    arrivals.push_back({header[2], number, at, std::move(bytes)});
  }
  return arrivals;
}

std::vector<std::uint32_t> numbers(const std::vector<Arrival>& arrivals) {
  std::vector<std::uint32_t> out;
  for (const Arrival& a : arrivals) out.push_back(a.number);
  return out;
}

}  // namespace orlim::test
