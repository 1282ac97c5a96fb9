/*
 * Measures a folder's space on a worker thread and reports each result under a walk number. join()
 * hands out that number and wakes the worker, which moves it from queued_ to running_, measures
 * without the lock and calls finished_. The mutex guards the numbers, while the deadline is atomic
 * because a walk polls it as it runs.
 */
#include "status/spacesurvey.h"

#include <utility>

#include "status/dirsize.h"

namespace orlim {

SpaceMeasure measureFolder(std::string path) {
  return [path = std::move(path)](const std::function<bool()>& keepGoing) {
    SpaceFigures figures;
    // An error of the walk is not reported: the size counted before it is.
    const DirSizeResult used = DirSize(path, keepGoing);
    figures.abandoned = used.abandoned;
    figures.used = used.size;
    if (!figures.abandoned) figures.free = DiskFree(path);
    return figures;
  };
}

SpaceSurvey::SpaceSurvey(SpaceMeasure measure, Finished finished)
    : measure_(std::move(measure)),
      finished_(std::move(finished)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

SpaceSurvey::~SpaceSurvey() {
  thread_.request_stop();
  thread_.join();
}

std::uint64_t SpaceSurvey::join() {
  std::lock_guard lock(mutex_);
  if (running_ != 0) return running_;
  if (queued_ == 0) {
    // Incremented before use, so the first walk is 1 and 0 stays free to mean none.
    queued_ = ++last_;
    wake_.notify_one();
  }
  return queued_;
}

void SpaceSurvey::abandonAfter(Clock::time_point deadline) {
  deadline_ = deadline.time_since_epoch().count();
}

bool SpaceSurvey::keepGoing(const std::stop_token& stop) const {
  return !stop.stop_requested() &&
         Clock::now().time_since_epoch().count() < deadline_.load(std::memory_order_relaxed);
}

void SpaceSurvey::run(std::stop_token stop) {
  const std::function<bool()> keepGoing = [this, &stop] { return this->keepGoing(stop); };
  std::unique_lock lock(mutex_);
  for (;;) {
    // A stop request also ends this wait. A walk still queued then goes on to be reported as
    // abandoned, so its number is not lost.
    wake_.wait(lock, stop, [this] { return queued_ != 0; });
    if (queued_ == 0) return;  // stopped with nothing asked for
    running_ = std::exchange(queued_, 0);
    lock.unlock();
    SpaceFigures figures;
    if (keepGoing()) {
      figures = measure_(keepGoing);
    } else {
      figures.abandoned = true;
    }
    lock.lock();
    // Cleared before the report, so a later join() gets a new walk and not one already finished.
    const std::uint64_t walk = std::exchange(running_, 0);
    lock.unlock();
    finished_(walk, figures);
    lock.lock();
  }
}

}  // namespace orlim
