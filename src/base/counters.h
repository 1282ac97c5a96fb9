#pragma once
// Counters that a task keeps of its own work, read by the metrics at scrape
// time.
//
// Each group of counters is written by one task only: a write is a relaxed
// load and store (no locked instruction), a read from another task a relaxed
// load. Groups of different tasks are aligned to cache lines of their own, so
// that counting never makes two tasks write to one line.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orlim {

// Wide enough for the cache line of every machine the relay runs on.
constexpr std::size_t kCacheLine = 64;

// A count written by one task and read by any.
class Count {
 public:
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(std::uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// What passed one way on a link: frames and their bytes.
struct alignas(kCacheLine) TrafficCounts {
  Count frames;
  Count bytes;
};

}  // namespace orlim
