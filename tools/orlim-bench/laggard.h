#pragma once
// The one client of a slow-consumer scenario that lags behind the others: it
// never reads, or it reads 100 kB a second. A thread of its own watches it from
// its first frame until the relay drops it (the relay's warning, or the end of
// its connection) or until it leaves by itself after a fixed time.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "child.h"
#include "lagwatch.h"

namespace orlim::bench {

enum class Lag {
  Stalled,  // connected, never reads
  Slow,     // reads kSlowBytesPerSecond
};

inline constexpr double kSlowBytesPerSecond = 100'000;

class Laggard {
 public:
  // `socket` is connected to the port of `relay`, whose output holds the
  // warnings. Unless dropped before, it leaves `stay` after its first frame.
  // The watch starts at once.
  Laggard(net::Socket socket, Lag lag, const tools::Child& relay, std::chrono::milliseconds stay);
  ~Laggard() = default;  // the thread is stopped and joined before the socket goes
  Laggard(const Laggard&) = delete;
  Laggard& operator=(const Laggard&) = delete;

  // What was seen. When no frame has reached the laggard yet, the watch gives
  // up at once; otherwise it goes on until the drop or the leaving.
  LagWatch wait();

 private:
  void watch(const std::stop_token& stop);
  // Reads what its pace allows by `elapsedNs` after its first frame; false
  // when the connection has ended.
  bool readPaced(std::uint64_t elapsedNs);
  bool hungUp() const;
  bool warned() const;

  net::Socket socket_;
  Lag lag_;
  const tools::Child& relay_;
  std::chrono::milliseconds stay_;
  std::string warning_;  // the start of the relay's warning about this client
  int warningsBefore_ = 0;
  std::uint64_t bytesRead_ = 0;
  std::vector<std::uint8_t> buffer_;
  LagWatch seen_;
  std::jthread thread_;  // last: it ends before the members it uses
};

}  // namespace orlim::bench
