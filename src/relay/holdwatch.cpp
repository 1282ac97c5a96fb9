#include "relay/holdwatch.h"

#include <utility>

#include "base/durationtext.h"
#include "log/log.h"

namespace orlim {

HoldWatch::HoldWatch(std::vector<Consumer> consumers, std::chrono::milliseconds period)
    : consumers_(std::move(consumers)),
      period_(period),
      seconds_(consumers_.size(), 0.0),
      task_([this](std::stop_token stop) { run(std::move(stop)); }) {}

HoldWatch::~HoldWatch() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

std::vector<HoldWatch::Sample> HoldWatch::samples() const {
  std::lock_guard lock(mutex_);
  std::vector<Sample> out;
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    out.push_back({consumers_[i].label, held_ == i, seconds_[i]});
  }
  return out;
}

void HoldWatch::run(std::stop_token stop) {
  std::mutex sleepMutex;
  std::unique_lock sleepLock(sleepMutex);
  while (!wake_.wait_for(sleepLock, stop, period_, [] { return false; })) {
    if (stop.stop_requested()) return;
    look();
  }
}

void HoldWatch::look() {
  const std::uint64_t steps = steps_.load(std::memory_order_relaxed);
  const std::size_t current = current_.load(std::memory_order_relaxed);
  const bool stuck = current != kNone && current < consumers_.size() && steps == lastSteps_;
  lastSteps_ = steps;
  const double period = std::chrono::duration<double>(period_).count();
  if (stuck && current == stuckOn_) {
    ++stuckLooks_;
  } else {
    stuckOn_ = stuck ? current : kNone;
    stuckLooks_ = stuck ? 1 : 0;
  }
  std::size_t endedHold = kNone;
  bool began = false;
  {
    std::lock_guard lock(mutex_);
    if (held_ != kNone && held_ != stuckOn_) {
      endedHold = held_;
      held_ = kNone;
    }
    const auto threshold = std::chrono::duration<double>(kThreshold).count();
    if (held_ == kNone && stuckOn_ != kNone && stuckLooks_ * period >= threshold) {
      held_ = stuckOn_;
      seconds_[held_] += stuckLooks_ * period;  // the hold began that long ago
      began = true;
    } else if (held_ != kNone) {
      seconds_[held_] += period;
    }
  }
  if (endedHold != kNone) {
    log::infof("Frames move again: the {} no longer holds the radar link back",
               consumers_[endedHold].name);
  }
  if (began) {
    const std::chrono::milliseconds held = stuckLooks_ * period_;
    log::warnf("{}", consumers_[stuckOn_].warning(durationText(held)));
  }
}

}  // namespace orlim
