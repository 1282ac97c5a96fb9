#pragma once
// Liveness: whether the relay's tasks are alive, for the service manager's
// watchdog.
//
// A task blocks by design on queues and sockets, for as long as its peer
// wants (a broadcast client that does not read holds its sender in a write
// for ever: that is back-pressure, not a hang). So a task is never judged by
// how long it waits, only by how long it works: it marks itself waiting before
// each designed blocking call and busy after it returns, and a task busy for
// longer than the watchdog's interval is wedged (a deadlock, a loop, a call
// that should not block and does).
//
// A mark is one relaxed store of a sequence number and a busy bit, with no
// clock read: the checker notes when it first saw each busy mark, so the time
// is read only by it, at its own pace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlim {

// The marks of one task. Written by the task of the moment only (a task
// that follows another, as a control client's reader does, starts after
// the previous one has ended), read by the checker from any task.
class TaskBeat {
 public:
  void waiting() { mark(0); }
  void busy() { mark(1); }
  // Sequence number times two, plus one while busy.
  std::uint64_t state() const { return state_.load(std::memory_order_relaxed); }

 private:
  void mark(std::uint64_t busyBit) {
    const std::uint64_t next = ((state_.load(std::memory_order_relaxed) >> 1) + 1) << 1;
    state_.store(next | busyBit, std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> state_{0};  // waiting, until the task first works
};

// Marks the task waiting for as long as it lives, busy again at its end.
class DesignedWait {
 public:
  explicit DesignedWait(TaskBeat& beat) : beat_(beat) { beat_.waiting(); }
  ~DesignedWait() { beat_.busy(); }
  DesignedWait(const DesignedWait&) = delete;
  DesignedWait& operator=(const DesignedWait&) = delete;

 private:
  TaskBeat& beat_;
};

// Marks the task busy for as long as it lives, and waiting once it has ended:
// a task that has returned is not wedged.
class TaskRun {
 public:
  explicit TaskRun(TaskBeat& beat) : beat_(beat) { beat_.busy(); }
  ~TaskRun() { beat_.waiting(); }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

 private:
  TaskBeat& beat_;
};

// The checker: which watched tasks have been busy for longer than a limit.
// Used by one task only.
class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  // `beat` must outlive every later call of wedged().
  void watch(std::string name, const TaskBeat& beat);

  // The names of the tasks whose busy mark has not changed since a look that
  // was `limit` or more before `now`. Every call is a look: call it at a
  // steady pace shorter than the limit.
  std::vector<std::string> wedged(Clock::time_point now, Clock::duration limit);

 private:
  struct Watched {
    std::string name;
    const TaskBeat* beat;
    std::optional<std::uint64_t> seen;  // the state at the last look; none before the first
    Clock::time_point since;            // when `seen` was first seen
  };
  std::vector<Watched> watched_;
};

}  // namespace orlim
