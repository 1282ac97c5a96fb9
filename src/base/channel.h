#pragma once
// Channel<T>: a bounded blocking queue for several writers and one reader.
//
// A deque of at most `capacity` items (one, for a hand-over) guarded by one
// mutex, with condition variables for "not empty", "not full" and, for a
// hand-over, "taken". Capacity 0 is a hand-over: send() returns only once the
// receiver has taken the item. Channels are never closed; a receive may instead give up
// when a stop is requested on the token it waits with.
//
// Frames pass through these queues at the radar's full rate, so a side only
// signals the other when it is known to be waiting, and the batch calls
// (sendAll, receiveAll) move many items under one lock and one wake-up.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace orlim {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the channel is full (for a hand-over: until the item is taken).
  void send(T item) {
    std::unique_lock lock(mutex_);
    waitFor(notFull_, sendersWaiting_, lock, [&] { return hasRoom(); });
    const std::uint64_t ticket = pushLocked(std::move(item));
    if (capacity_ == 0) {
      waitFor(taken_, sendersWaiting_, lock, [&] { return received_ >= ticket; });
    }
  }

  // Like send(), but gives up (returning false, the item not sent) once a stop
  // is requested on `stop` before the item was taken.
  bool send(T item, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!waitFor(notFull_, sendersWaiting_, lock, stop, [&] { return hasRoom(); })) {
      return false;
    }
    const std::uint64_t ticket = pushLocked(std::move(item));
    if (capacity_ == 0) {
      if (!waitFor(taken_, sendersWaiting_, lock, stop, [&] { return received_ >= ticket; })) {
        // Still queued: withdraw it. It is the last item, as a hand-over holds one.
        items_.pop_back();
        --sent_;
        if (sendersWaiting_ > 0) notFull_.notify_one();
        return false;
      }
    }
    return true;
  }

  // Sends copies of `items` in order, as many at a time as there is room for.
  // Gives up once a stop is requested on `stop` while it waits for room,
  // returning false; the items sent before that stay queued.
  bool sendAll(std::span<const T> items, std::stop_token stop) {
    if (capacity_ == 0) {
      for (const T& item : items) {
        if (!send(item, stop)) return false;
      }
      return true;
    }
    return sendAllWaiting(items, [&](std::unique_lock<std::mutex>& lock) {
      return waitFor(notFull_, sendersWaiting_, lock, stop, [&] { return hasRoom(); });
    });
  }

  // sendAll for a sender that wants to know when it is held back: when a wait
  // for room has lasted `patience`, `held()` is called (without the lock) and
  // the wait goes on without limit; once room comes after that, `moving()`.
  // Without a wait that long it costs what sendAll costs.
  template <typename Held, typename Moving>
  bool sendAll(std::span<const T> items, std::stop_token stop, std::chrono::milliseconds patience,
               Held held, Moving moving) {
    if (capacity_ == 0) return sendAll(items, stop);
    return sendAllWaiting(items, [&](std::unique_lock<std::mutex>& lock) {
      ++sendersWaiting_;
      const bool room = notFull_.wait_for(lock, stop, patience, [&] { return hasRoom(); });
      --sendersWaiting_;
      if (room || stop.stop_requested()) return room;
      lock.unlock();
      held();
      lock.lock();
      if (!waitFor(notFull_, sendersWaiting_, lock, stop, [&] { return hasRoom(); })) {
        return false;  // the stop: nothing moves again
      }
      lock.unlock();
      moving();
      lock.lock();
      // Another sender may have taken the room meanwhile.
      return waitFor(notFull_, sendersWaiting_, lock, stop, [&] { return hasRoom(); });
    });
  }

  // Sends copies of as many of `items`, in order, as there is room for
  // without waiting, and returns how many it sent. A hand-over never has room.
  std::size_t trySendAll(std::span<const T> items) {
    std::unique_lock lock(mutex_);
    const std::size_t room = capacity_ > items_.size() ? capacity_ - items_.size() : 0;
    const std::size_t count = std::min(room, items.size());
    for (std::size_t i = 0; i < count; ++i) items_.push_back(items[i]);
    sent_ += count;
    const bool wakeReceiver = count > 0 && receiversWaiting_ > 0;
    lock.unlock();
    if (wakeReceiver) notEmpty_.notify_one();
    return count;
  }

  // Waits until an item arrives.
  T receive() {
    std::unique_lock lock(mutex_);
    waitFor(notEmpty_, receiversWaiting_, lock, [&] { return !items_.empty(); });
    return takeLocked();
  }

  // Waits until an item arrives or a stop is requested; no value on stop.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!waitFor(notEmpty_, receiversWaiting_, lock, stop, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
  }

  // Waits until an item arrives or a stop is requested, then moves every item
  // waiting, up to `max`, to the end of `out`. False on stop, nothing taken.
  bool receiveAll(std::vector<T>& out, std::size_t max, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!waitFor(notEmpty_, receiversWaiting_, lock, stop, [&] { return !items_.empty(); })) {
      return false;
    }
    const std::size_t count = std::min(std::max<std::size_t>(max, 1), items_.size());
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    received_ += count;
    const bool wakeSenders = sendersWaiting_ > 0;
    lock.unlock();
    if (wakeSenders) {
      // Several writers may each wait for one of the freed places.
      notFull_.notify_all();
      if (capacity_ == 0) taken_.notify_all();
    }
    return true;
  }

  // Takes an item if one is waiting, without blocking.
  std::optional<T> tryReceive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return takeLocked();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  bool hasRoom() const { return items_.size() < std::max<std::size_t>(capacity_, 1); }

  std::uint64_t pushLocked(T item) {
    items_.push_back(std::move(item));
    if (receiversWaiting_ > 0) notEmpty_.notify_one();
    return ++sent_;
  }

  T takeLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++received_;
    if (sendersWaiting_ > 0) {
      notFull_.notify_one();
      if (capacity_ == 0) taken_.notify_all();
    }
    return item;
  }

  // The loop of both sendAll forms: `waitForRoom(lock)` waits, under the lock,
  // until there is room (true) or the stop (false).
  template <typename WaitForRoom>
  bool sendAllWaiting(std::span<const T> items, WaitForRoom waitForRoom) {
    std::unique_lock lock(mutex_);
    bool wakeReceiver = false;
    for (const T& item : items) {
      if (!hasRoom()) {
        if (wakeReceiver) notEmpty_.notify_one();  // it must make the room
        wakeReceiver = false;
        if (!waitForRoom(lock)) return false;
      }
      items_.push_back(item);
      ++sent_;
      wakeReceiver = wakeReceiver || receiversWaiting_ > 0;
    }
    lock.unlock();
    // Signalled after the unlock, so that the receiver does not wake only to
    // wait for the lock.
    if (wakeReceiver) notEmpty_.notify_one();
    return true;
  }

  // A wait that counts itself among the waiters while it sleeps, so that the
  // other side signals only when someone is there to wake.
  template <typename Ready>
  static void waitFor(std::condition_variable_any& cv, std::size_t& waiters,
                      std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    ++waiters;
    cv.wait(lock, ready);
    --waiters;
  }

  template <typename Ready>
  static bool waitFor(std::condition_variable_any& cv, std::size_t& waiters,
                      std::unique_lock<std::mutex>& lock, std::stop_token stop, Ready ready) {
    if (ready()) return true;
    ++waiters;
    const bool ok = cv.wait(lock, stop, ready);
    --waiters;
    return ok;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::deque<T> items_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::size_t sendersWaiting_ = 0;    // in notFull_ or taken_
  std::size_t receiversWaiting_ = 0;  // in notEmpty_
};

}  // namespace orlim
