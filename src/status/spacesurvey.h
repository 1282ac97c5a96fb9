#pragma once
// SpaceSurvey: the dump folder's used and free space for the status service,
// measured on a thread of its own so that walking a large folder never holds
// up the thread that serves connections.
//
// One walk runs at a time. A request that comes while a walk runs takes that
// walk's figures, so they are never older than the request by more than one
// walk's time; a request that comes while none runs starts one. Requests are
// not counted here: the caller keeps its own list of who waits for which walk,
// by the number that join() returns, and hands the figures out when
// `finished` reports that walk. `finished` runs on the survey's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orlim {

struct SpaceFigures {
  std::uint64_t used = 0;  // DirSize of the folder: the sum so far at an error
  std::uint64_t free = 0;  // DiskFree of the folder
  bool abandoned = false;  // the walk was given up: no figures
};

// Measures the space; gives up (abandoned) once `keepGoing` returns false.
using SpaceMeasure = std::function<SpaceFigures(const std::function<bool()>& keepGoing)>;

// DirSize and DiskFree of `path`.
SpaceMeasure measureFolder(std::string path);

class SpaceSurvey {
 public:
  using Clock = std::chrono::steady_clock;
  using Finished = std::function<void(std::uint64_t walk, const SpaceFigures& figures)>;

  SpaceSurvey(SpaceMeasure measure, Finished finished);
  // Gives up a walk in progress and joins the thread; a walk asked for and not
  // yet begun is reported as abandoned.
  ~SpaceSurvey();
  SpaceSurvey(const SpaceSurvey&) = delete;
  SpaceSurvey& operator=(const SpaceSurvey&) = delete;

  // The number of the walk whose figures answer a request made now: the walk
  // in progress, else the one asked for and about to begin, else a new one.
  std::uint64_t join();
  // A walk still running at `deadline` is given up, and so is every later one.
  void abandonAfter(Clock::time_point deadline);

 private:
  void run(std::stop_token stop);
  bool keepGoing(const std::stop_token& stop) const;

  const SpaceMeasure measure_;
  const Finished finished_;
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t last_ = 0;     // the number of the newest walk asked for
  std::uint64_t running_ = 0;  // the walk in progress, 0 when none
  std::uint64_t queued_ = 0;   // the walk asked for and not begun, 0 when none
  std::jthread thread_;        // last: it starts once everything above exists
};

}  // namespace orlim
