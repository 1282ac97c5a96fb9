#pragma once
// A measure of the dump folder that a test holds up until it lets walks go,
// in place of the walk of a real folder. Walk number n reports n KiB used and
// 1 GiB free, so a reply shows which walk it came from.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

#include "e2e.h"
#include "status/spacesurvey.h"

namespace orlim::test {

class HeldMeasure {
 public:
  SpaceMeasure measure() {
    return [this](const std::function<bool()>& keepGoing) {
      std::unique_lock lock(mutex_);
      const int walk = ++walks_;
      changed_.notify_all();
      SpaceFigures figures{std::uint64_t(walk) * 1024, std::uint64_t(1) << 30};
      // Asks keepGoing every few milliseconds, as a real walk does every few entries.
      while (walk > released_) {
        if (!keepGoing()) {
          figures.abandoned = true;
          break;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(2));
      }
      return figures;
    };
  }
  // Waits until `count` walks have begun.
  bool awaitWalks(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return walks_ >= count; });
  }
  int walks() {
    std::lock_guard lock(mutex_);
    return walks_;
  }
  // Lets walks up to number `walk` end.
  void release(int walk) {
    std::lock_guard lock(mutex_);
    released_ = std::max(released_, walk);
    changed_.notify_all();
  }
  void releaseAll() { release(std::numeric_limits<int>::max()); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int walks_ = 0;
  int released_ = 0;
};

}  // namespace orlim::test
