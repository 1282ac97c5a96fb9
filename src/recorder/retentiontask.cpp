/*
 * Requests store a flag and the current path under the mutex; the thread clears the flag, runs a
 * pass without the lock, then counts it.
 */
#include "recorder/retentiontask.h"

#include <utility>

namespace orlim {

RetentionTask::RetentionTask(DumpRetention retention, WallClock wallNow)
    : retention_([&] {
        retention.setPacing(true);  // beside the recording
        return std::move(retention);
      }()),
      wallNow_(std::move(wallNow)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

RetentionTask::~RetentionTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void RetentionTask::request(std::string current) {
  {
    std::lock_guard lock(mutex_);
    due_ = true;
    current_ = std::move(current);
  }
  wake_.notify_one();
}

std::uint64_t RetentionTask::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

std::string RetentionTask::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void RetentionTask::run(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return due_; })) return;
      // Cleared before the pass, so three requests arriving while it runs set the flag again and
      // cause one further pass.
      due_ = false;
    }
    // mutex_ must be free here, because current() locks it from this same thread and would
    // deadlock.
    retention_.apply([this] { return current(); }, wallNow_(), stop);
    std::lock_guard lock(mutex_);
    ++passes_;
  }
}

}  // namespace orlim
