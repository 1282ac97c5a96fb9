/*
 * Builds frames whose content follows from their type and number alone, so the reader can rebuild
 * the frame it expects and compare every byte. Reading stops at the end mark or at the first
 * missing or differing frame; `failure` stays empty if the stream was whole.
 */
#include "numbered_stream.h"

#include <algorithm>
#include <vector>

#include "e2e.h"
#include "frames.h"

namespace orlim::test {

TcpMessage numbered(std::uint8_t type, std::uint32_t seq) {
  // Sizes run from 4, the room for the number, to 1503: number 1 gives 41, and number 41 gives
  // 1517 % 1500 + 4 = 21.
  const std::size_t size = (seq * 37) % 1500 + 4;
  return frame(type, withNumber(pattern(size, static_cast<std::uint8_t>(seq)), seq));
}

TcpMessage endOfStream(std::uint32_t seq) { return frame(kEndType, withNumber({0, 0, 0, 0}, seq)); }

void StreamReader::run(const net::Socket& socket, std::optional<std::uint32_t> next) {
  for (;;) {
    std::optional<TcpMessage> got = readFrame(socket);
    if (!got) {
      failure = "frame " + (next ? std::to_string(*next) : "one") + " missing";
      return;
    }
    if (!next) first = *(next = numberOf(*got));
    if (got->type() == kEndType) {
      if (numberOf(*got) != *next) failure = "end mark after frame " + std::to_string(*next);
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
