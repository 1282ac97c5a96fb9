#pragma once
// HoldWatch: says when a consumer has held the radar link back.
//
// Threads: the radar link's connect task marks, before each queue it fills,
// which consumer it waits for (two relaxed stores, no lock, no clock); the
// watch's own task looks once a second. A consumer that takes no frame for
// five looks in a row while the link waits for it is holding the link back:
// one warning naming it and what would drop it, then one info line when
// frames move again. The metrics read how long each consumer has held it.
// Only the default blocking fan-out holds the link back, by design: this
// makes it visible, it changes nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orlim {

class HoldWatch {
 public:
  struct Consumer {
    std::string label;  // the metrics' `by`: "control", "recorder", "broadcast HOST"
    // The warning, given how long the link has been held: names the consumer,
    // the client when there is one, and the keys that would drop it.
    std::function<std::string(const std::string& held)> warning;
    std::string name;  // as the info line names it: "broadcast port 127.0.0.1:5001"
  };
  struct Sample {
    std::string label;
    bool held = false;
    double seconds = 0;  // in all, since the start
  };

  static constexpr std::chrono::seconds kThreshold{5};
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Starts the watch's task; std::system_error when the system gives no thread.
  explicit HoldWatch(std::vector<Consumer> consumers,
                     std::chrono::milliseconds period = std::chrono::seconds(1));
  ~HoldWatch();
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;

  // The connect task is about to wait, if it must, for consumer `index`.
  void waitingOn(std::size_t index) {
    current_.store(index, std::memory_order_relaxed);
    steps_.fetch_add(1, std::memory_order_relaxed);
  }
  // The connect task waits for no consumer.
  void free() { waitingOn(kNone); }

  std::vector<Sample> samples() const;

 private:
  void run(std::stop_token stop);
  void look();

  const std::vector<Consumer> consumers_;
  const std::chrono::milliseconds period_;
  std::atomic<std::size_t> current_{kNone};
  std::atomic<std::uint64_t> steps_{0};

  // The watch's task's own.
  std::uint64_t lastSteps_ = 0;
  std::size_t stuckOn_ = kNone;
  int stuckLooks_ = 0;

  mutable std::mutex mutex_;
  std::vector<double> seconds_;  // guarded by mutex_: per consumer
  std::size_t held_ = kNone;     // guarded by mutex_: the consumer holding the link now
  std::condition_variable_any wake_;
  std::jthread task_;  // last: started once everything it reads is made
};

}  // namespace orlim
