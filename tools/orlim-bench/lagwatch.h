#pragma once
// What the benchmark saw of a lagging client in one phase, and the other
// clients' frame rate meanwhile.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlim::bench {

// What was seen of the laggard in one phase. Times are CLOCK_MONOTONIC.
struct LagWatch {
  bool started = false;       // a frame reached it
  std::uint64_t firstNs = 0;  // its first frame was there to read
  std::uint64_t endNs = 0;    // the first sign of its drop, or its leaving
  // "timeout" or "backlog" (the reason of the relay's warning), "closed" (its
  // connection ended with no warning), "left" (not dropped: it left by
  // itself), or empty when no frame reached it.
  std::string end;
  std::string reason;  // the reason in the relay's warning, as written
  // The frames of each of the other clients when the window opened and when
  // it closed (at `endNs` or just after); empty when it never opened.
  std::uint64_t windowStartNs = 0;
  std::uint64_t windowEndNs = 0;
  std::vector<std::uint64_t> othersAtStart;
  std::vector<std::uint64_t> othersAtEnd;

  double seconds() const { return double(endNs - firstNs) / 1e9; }
  bool dropped() const { return end == "timeout" || end == "backlog" || end == "closed"; }
};

// The slowest of the other clients' frame rate while the window of `watch`
// was open; nothing when it never opened, or when one of them had all
// `count` frames of the phase before it closed (the rate would count idle time).
inline std::optional<double> lagFramesPerSecond(const LagWatch& watch, std::uint64_t count) {
  const std::size_t n = watch.othersAtStart.size();
  if (n == 0 || watch.othersAtEnd.size() != n || watch.windowEndNs <= watch.windowStartNs) {
    return std::nullopt;
  }
  const double seconds = double(watch.windowEndNs - watch.windowStartNs) / 1e9;
  std::optional<double> slowest;
  for (std::size_t i = 0; i < n; ++i) {
    if (watch.othersAtEnd[i] >= count) return std::nullopt;
    const double fps = double(watch.othersAtEnd[i] - watch.othersAtStart[i]) / seconds;
    slowest = std::min(slowest.value_or(fps), fps);
  }
  return slowest;
}

}  // namespace orlim::bench
