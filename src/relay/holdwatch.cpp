/*
 * Adds up how long each consumer has held the radar link back: began() opens a hold, ended() adds
 * its length to that consumer's total, and samples() reads the totals.
 */
#include "relay/holdwatch.h"

#include <utility>

#include "log/log.h"

namespace orlim {

HoldWatch::HoldWatch(std::vector<Consumer> consumers)
    : consumers_(std::move(consumers)), held_(consumers_.size(), Clock::duration::zero()) {}

void HoldWatch::began(std::size_t index) {
  if (index >= consumers_.size()) return;
  {
    std::lock_guard lock(mutex_);
    holding_ = index;
    since_ = Clock::now() - kThreshold;  // the hold began that long ago
  }
  // Outside the lock, so that building and logging the text never delays samples().
  log::warnf("{}", consumers_[index].warning());
}

void HoldWatch::ended(std::size_t index) {
  if (index >= consumers_.size()) return;
  {
    std::lock_guard lock(mutex_);
    if (holding_ == index) held_[index] += Clock::now() - since_;
    holding_ = kNone;
  }
  log::infof("Frames move again: the {} no longer holds the radar link back",
             consumers_[index].name);
}

std::vector<HoldWatch::Sample> HoldWatch::samples() const {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  std::vector<Sample> out;
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    Clock::duration total = held_[i];
    // A hold still open counts too: with began() at 100 s, since_ is 95 s, and a sample at 103 s
    // adds 8 s.
    if (holding_ == i) total += now - since_;
    out.push_back(
        {consumers_[i].label, holding_ == i, std::chrono::duration<double>(total).count()});
  }
  return out;
}

}  // namespace orlim
