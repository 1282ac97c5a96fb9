#pragma once
// Channel<T>: a bounded blocking queue for several writers and one reader.
//
// A ring guarded by one mutex with two condition variables (not empty, not
// full). Capacity 0 is a hand-over: send() returns only once the receiver has
// taken the item. Channels are never closed; a receive may instead give up
// when a stop is requested on the token it waits with.

#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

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
    notFull_.wait(lock, [&] { return items_.size() < std::max<std::size_t>(capacity_, 1); });
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, [&] { return received_ >= ticket; });
    }
  }

  // Like send(), but gives up (returning false, the item not sent) once a stop
  // is requested on `stop` before the item was taken.
  bool send(T item, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < std::max<std::size_t>(capacity_, 1); })) {
      return false;
    }
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      if (!taken_.wait(lock, stop, [&] { return received_ >= ticket; })) {
        // Still queued: withdraw it. It is the last item, as a hand-over holds one.
        items_.pop_back();
        --sent_;
        notFull_.notify_one();
        return false;
      }
    }
    return true;
  }

  // Waits until an item arrives.
  T receive() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return takeLocked();
  }

  // Waits until an item arrives or a stop is requested; no value on stop.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return takeLocked();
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
  T takeLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any taken_;
  std::deque<T> items_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace orlim
