/*
 * Builds frames and byte streams whose content a test can predict. The header is laid out in
 * frame() alone, and recordingOfSize goes through it; withNumber tags a body and numberOf reads
 * the tag back from the finished frame.
 */
#include "frames.h"

#include <algorithm>

namespace orlim::test {

TcpMessage frame(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  // The length is little-endian: 300 body bytes give 44 and 1. A body over 65535 bytes does not
  // fit these two bytes.
  const auto low = static_cast<std::uint8_t>(body.size() & 0xFF);
  const auto high = static_cast<std::uint8_t>(body.size() >> 8);
  std::vector<std::uint8_t> bytes = {low, high, type, 3, 4, 5, 6, 7};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return TcpMessage::copyOf(bytes);
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first, std::uint8_t step) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(first + i * step);
  return body;
}

std::vector<std::uint8_t> withNumber(std::vector<std::uint8_t> body, std::uint32_t number) {
  for (std::size_t i = 0; i < 4 && i < body.size(); ++i) {
    body[i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return body;
}

std::uint32_t numberOf(const TcpMessage& m) {
  if (m.size() < kHeaderSize + 4) return 0;
  const std::uint8_t* b = m.data() + kHeaderSize;
  // The top byte is widened first, since shifting 128 or more by 24 would overflow an int.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::vector<std::uint8_t> bytesOf(const TcpMessage& m) { return {m.data(), m.data() + m.size()}; }

std::string stringOf(const TcpMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

std::vector<std::uint8_t> streamOf(const std::vector<TcpMessage>& frames) {
  std::vector<std::uint8_t> out;
  for (const TcpMessage& f : frames) out.insert(out.end(), f.data(), f.data() + f.size());
  return out;
}

std::string recordingOfSize(std::uint64_t bytes) {
  constexpr std::uint64_t kLargest = kHeaderSize + 0xFFFF;
  std::string out;
  while (bytes >= kHeaderSize) {
    std::uint64_t size = std::min(bytes, kLargest);
    // A rest of 1 to 7 bytes could not hold a header, so this frame gives way: 65546 bytes become
    // frames of 65538 and 8, not 65543 and 3.
    if (bytes - size > 0 && bytes - size < kHeaderSize) size = bytes - kHeaderSize;
    out += stringOf(frame(136, std::vector<std::uint8_t>(size - kHeaderSize, 'x')));
    bytes -= size;
  }
  return out + std::string(bytes, 'x');
}

}  // namespace orlim::test
