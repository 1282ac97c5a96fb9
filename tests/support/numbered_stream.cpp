#include "numbered_stream.h"

#include <algorithm>
#include <vector>

#include "e2e.h"

namespace orlim::test {

TcpMessage numbered(std::uint8_t type, std::uint32_t seq) {
  std::vector<std::uint8_t> body((seq * 37) % 1500 + 4);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(seq + i);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return frame(type, body);
}

std::uint32_t sequenceOf(const TcpMessage& m) {
  if (m.size() < kHeaderSize + 4) return 0;
  const std::uint8_t* b = m.data() + kHeaderSize;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

TcpMessage endOfStream(std::uint32_t seq) {
  return frame(kEndType, {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
                          static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 24)});
}

void StreamReader::run(const net::Socket& socket, std::optional<std::uint32_t> next) {
  for (;;) {
    std::optional<TcpMessage> got = readFrame(socket);
    if (!got) {
      failure = "frame " + (next ? std::to_string(*next) : "one") + " missing";
      return;
    }
    if (!next) first = *(next = sequenceOf(*got));
    if (got->type() == kEndType) {
      if (sequenceOf(*got) != *next) failure = "end mark after frame " + std::to_string(*next);
      return;
    }
    const TcpMessage want = numbered(1, *next);
    if (!std::ranges::equal(got->bytes(), want.bytes())) {
      failure = "frame " + std::to_string(*next) + " differs";
      return;
    }
    ++*next;
    ++count;
  }
}

}  // namespace orlim::test
