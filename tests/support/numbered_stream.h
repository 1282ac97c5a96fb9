#pragma once
// A stream of numbered frames and a reader that checks it: every frame must be
// the next one, whole, up to an end mark.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/net.h"
#include "frame/tcpmessage.h"

namespace orlim::test {

// Frame number `seq`: the given type, a body of varying length that starts
// with the number (numberOf reads it) and goes on with bytes derived from it.
TcpMessage numbered(std::uint8_t type, std::uint32_t seq);

// Follows the last numbered frame of a stream: its type is kEndType, its body
// the number that the next frame would have had.
constexpr std::uint8_t kEndType = 2;
TcpMessage endOfStream(std::uint32_t seq);

// Reads a numbered stream (of type 1) in a task of its own, up to the end
// mark: each frame must be the next one, whole. A reader without a first
// number takes it from the first frame that arrives.
class StreamReader {
 public:
  StreamReader(const net::Socket& socket, std::optional<std::uint32_t> from)
      : thread_([this, &socket, from] { run(socket, from); }) {}
  ~StreamReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<std::uint32_t> first{0};
  std::atomic<std::uint32_t> count{0};
  std::string failure;  // read once joined

 private:
  void run(const net::Socket& socket, std::optional<std::uint32_t> next);

  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace orlim::test
