#pragma once
// The send-time stamp that orlim-sim writes into the frames it generates when
// started with --stamp, so that whoever receives them can measure latency.
//
// Layout: body bytes 0 to 7 (frame bytes 8 to 15) hold the CLOCK_MONOTONIC time
// at which the simulator began to write the frame, in nanoseconds, as an
// unsigned 64-bit little-endian number. A frame whose body is shorter than 8
// bytes carries no stamp. The header is untouched. CLOCK_MONOTONIC counts from
// an arbitrary point of each boot, so a stamp can only be compared with the
// same clock read on the same machine.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orlim::sim {

constexpr std::size_t kStampOffset = 8;  // the first body byte
constexpr std::size_t kStampSize = 8;

inline std::uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Writes the stamp into a whole frame; false (and nothing written) when its
// body is too short to carry one.
inline bool writeStamp(std::span<std::uint8_t> frame, std::uint64_t nanos) {
  if (frame.size() < kStampOffset + kStampSize) return false;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    frame[kStampOffset + i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  }
  return true;
}

// The stamp of a whole frame; nothing when its body is too short.
inline std::optional<std::uint64_t> readStamp(std::span<const std::uint8_t> frame) {
  if (frame.size() < kStampOffset + kStampSize) return std::nullopt;
  std::uint64_t nanos = 0;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    nanos |= static_cast<std::uint64_t>(frame[kStampOffset + i]) << (8 * i);
  }
  return nanos;
}

}  // namespace orlim::sim
