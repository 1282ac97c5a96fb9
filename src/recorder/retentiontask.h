#pragma once
// RetentionTask: runs the dump folder's retention in a task of its own.
//
// Threads: the recorder's task asks for passes (request()); the retention task
// alone runs them. Removing thousands of old files takes the file system a
// while, and the recorder, and through its queue the radar link, must never
// wait for it. Passes asked for while one runs are merged into one more. A
// pass reads the file being written afresh before each removal, so that the
// recorder may begin a file meanwhile.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "recorder/dumpretention.h"

namespace orlim {

class RetentionTask {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Starts the task; std::system_error when the system gives no thread.
  RetentionTask(DumpRetention retention, WallClock wallNow);
  // Ends a pass in progress between two files, then the task.
  ~RetentionTask();
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;

  // Asks for a pass; `current` is the path of the file being written now
  // (empty when none), which no pass removes.
  void request(std::string current);
  // Passes that have ended.
  std::uint64_t passes() const;

 private:
  void run(const std::stop_token& stop);
  std::string current() const;

  DumpRetention retention_;
  const WallClock wallNow_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool due_ = false;          // guarded by mutex_
  std::string current_;       // guarded by mutex_
  std::uint64_t passes_ = 0;  // guarded by mutex_
  std::jthread thread_;       // last: started once everything it reads is made
};

}  // namespace orlim
