#pragma once
// The broadcast server's hang-up watcher: a task blocked in epoll on every
// registered client, which tells the sender which clients have gone.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/net.h"
#include "log/log.h"

namespace orlim {

// Reports each watched connection once when it ends: registered for no event
// but the error and hang-up conditions that epoll always reports, and one-shot,
// so that a reported client is not reported again. An end of stream from the
// peer alone (a half-close) raises neither. A descriptor leaves the set by
// itself when it is closed, so nothing is unwatched by hand.
class HangUpWatcher {
 public:
  explicit HangUpWatcher(std::function<void(std::uint64_t)> gone) : gone_(std::move(gone)) {
    int err = 0;
    set_ = net::Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!set_) err = errno;
    if (err == 0) {
      wake_ = net::Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_) err = errno;
    }
    if (err == 0) err = add(wake_.fd(), kWakeId, EPOLLIN);
    if (err != 0) {
      // The relay still works: a departed client is then dropped at the next write.
      log::warnf("Broadcast clients are not watched for hang-ups: {}", net::errorText(err));
      return;
    }
    task_ = std::thread([this] { run(); });
  }

  ~HangUpWatcher() {
    if (!task_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.fd(), &one, sizeof one);
    task_.join();
  }

  HangUpWatcher(const HangUpWatcher&) = delete;
  HangUpWatcher& operator=(const HangUpWatcher&) = delete;

  // 0, or the errno value of a client that cannot be watched (it is then
  // dropped only when a write to it fails).
  int watch(int fd, std::uint64_t id) {
    if (!task_.joinable()) return 0;
    return add(fd, id, EPOLLONESHOT);
  }

 private:
  // The watcher's own wake-up; client ids start at 1.
  static constexpr std::uint64_t kWakeId = 0;

  int add(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(set_.fd(), EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(set_.fd(), events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::warnf("Broadcast clients are no longer watched for hang-ups: {}",
                   net::errorText(errno));
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) return;
        gone_(events[i].data.u64);
      }
    }
  }

  std::function<void(std::uint64_t)> gone_;
  net::Socket set_;   // the epoll instance
  net::Socket wake_;  // an eventfd that ends the task
  std::thread task_;
};

}  // namespace orlim
