#pragma once
// HoldWatch: says when a consumer has held the radar link back.
//
// Threads: the radar link's connect task calls began() when a queue it fills
// has had no room for kThreshold, and ended() when room came after that (the
// queue's own timed wait tells it: no clock, no lock and no thread of its own
// while the frames flow); the metrics read samples() from any task. Only the
// default blocking fan-out holds the link back, by design: this makes it
// visible in the log and the metrics, and changes nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace orlim {

class HoldWatch {
 public:
  struct Consumer {
    std::string label;  // the metrics' `by`: "control", "recorder", "broadcast HOST"
    // The warning: names the consumer, the client when there is one, and the
    // keys that would drop it.
    std::function<std::string()> warning;
    std::string name;  // as the info line names it: "broadcast port 127.0.0.1:5001"
  };
  struct Sample {
    std::string label;
    bool held = false;
    double seconds = 0;  // in all, since the start
  };

  static constexpr std::chrono::milliseconds kThreshold{5000};

  explicit HoldWatch(std::vector<Consumer> consumers);

  // Consumer `index` has held the link back for kThreshold: logs the warning.
  void began(std::size_t index);
  // It took frames again: logs the info line.
  void ended(std::size_t index);

  std::vector<Sample> samples() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  const std::vector<Consumer> consumers_;
  mutable std::mutex mutex_;
  std::vector<Clock::duration> held_;  // guarded by mutex_: per consumer, holds that ended
  std::size_t holding_ = kNone;        // guarded by mutex_
  Clock::time_point since_{};          // guarded by mutex_: when the hold began
};

}  // namespace orlim
