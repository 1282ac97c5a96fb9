#pragma once
// Frames as orlim-sim --stamp --size N sends them, for the tests of the tools
// that check what they receive: header bytes 3 to 7 zero, body byte i the
// frame's number plus i (mod 256), body bytes 0 to 7 the send stamp.

#include <cstdint>
#include <vector>

#include "frame/tcpmessage.h"
#include "frames.h"
#include "orlim-sim/stamp.h"

namespace orlim::test {

class SimFrames {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit SimFrames(std::uint8_t type) : type_(type) {}

  // Frame `number` with a body of `body` bytes, stamped `stamp`.
  Bytes frame(std::uint64_t number, std::size_t body, std::uint64_t stamp) const {
    const auto first = static_cast<std::uint8_t>(number);
    Bytes bytes = bytesOf(TcpMessage::make(type_, pattern(body, first)));
    sim::writeStamp(bytes, stamp);
    return bytes;
  }

  // The frames with these numbers one after another, frame n stamped 1000 + n.
  Bytes stream(const std::vector<std::uint64_t>& numbers, std::size_t body) const {
    Bytes out;
    for (std::uint64_t n : numbers) {
      const Bytes f = frame(n, body, 1000 + n);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

 private:
  std::uint8_t type_;
};

// 0, 1, ..., count - 1.
inline std::vector<std::uint64_t> upTo(std::uint64_t count) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = 0; n < count; ++n) numbers.push_back(n);
  return numbers;
}

}  // namespace orlim::test
