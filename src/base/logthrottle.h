#pragma once
// LogThrottle: lets a warning that may recur many times a second (an accept or
// a listen that keeps failing for want of descriptors) through at most once
// per period, and tells how many occurrences the line that does go out stands
// for. One per port and kind of warning; not shared between tasks.

#include <chrono>
#include <cstdint>
#include <string>

namespace orlim {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kDefaultPeriod = std::chrono::seconds(10);

  explicit LogThrottle(Clock::duration period = kDefaultPeriod) : period_(period) {}

  // Counts one occurrence at `now`. When a line is due (the first occurrence,
  // or the first one a whole period after the last line), returns how many
  // occurrences it stands for: this one and every one held back since the
  // last line. Otherwise returns 0 and keeps the occurrence for the next line.
  std::uint64_t occur(Clock::time_point now = Clock::now()) {
    ++held_;
    if (anyLine_ && now - lastLine_ < period_) return 0;
    anyLine_ = true;
    lastLine_ = now;
    const std::uint64_t covered = held_;
    held_ = 0;
    return covered;
  }

 private:
  Clock::duration period_;
  bool anyLine_ = false;
  Clock::time_point lastLine_{};
  std::uint64_t held_ = 0;
};

// "1 time", "37 times": the count that a throttled line stands for.
inline std::string timesText(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " time" : " times");
}

}  // namespace orlim
