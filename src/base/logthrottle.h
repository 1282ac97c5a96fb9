#pragma once
// LogThrottle: lets a warning that may recur many times a second (an accept or
// a listen that keeps failing for want of descriptors) through at most once
// per period, and tells how many occurrences the line that does go out stands
// for. One per port and kind of warning; not shared between tasks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// RepeatedLine: a log line that may come again and again with the same text
// (a radar that keeps refusing). The first line of a run goes out as it is;
// the same text again goes out at most once per period, followed by
// " (N times)" for the occurrences it stands for; a different text goes out at
// once and begins a new run. Not shared between tasks.
class RepeatedLine {
 public:
  using Clock = LogThrottle::Clock;

  explicit RepeatedLine(Clock::duration period = LogThrottle::kDefaultPeriod)
      : period_(period), throttle_(period) {}

  // The line to log for this occurrence of `text`; empty to hold it back.
  std::string occur(std::string_view text, Clock::time_point now = Clock::now()) {
    if (text != text_) {
      text_ = text;
      throttle_ = LogThrottle(period_);
    }
    const std::uint64_t covered = throttle_.occur(now);
    if (covered == 0) return {};
    if (covered == 1) return text_;
    return text_ + " (" + timesText(covered) + ")";
  }

  // The next occurrence begins a new run, whatever its text; what was held
  // back is forgotten.
  void reset() { text_.clear(); }

 private:
  Clock::duration period_;
  LogThrottle throttle_;
  std::string text_;
};

}  // namespace orlim
