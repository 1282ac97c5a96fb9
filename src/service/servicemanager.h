#pragma once
// ServiceManager: the notifications that the init system reads when it starts
// the relay as a service of type "notify" (readiness, status, stopping, and
// the watchdog's keep-alive), sent through libsystemd's sd_notify.
//
// Everything here is inert unless NOTIFY_SOCKET is set: fromEnvironment()
// then gives nothing, and the relay runs exactly as it does by hand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "service/liveness.h"

namespace orlim {

class ServiceManager {
 public:
  // Nothing unless NOTIFY_SOCKET names a socket. The watchdog interval is
  // WATCHDOG_USEC when it is set for this process.
  static std::unique_ptr<ServiceManager> fromEnvironment();

  explicit ServiceManager(std::chrono::microseconds watchdogInterval)
      : watchdogInterval_(watchdogInterval) {}

  void ready();
  void stopping();
  // One line of text for the manager's status view.
  void status(const std::string& text);
  void keepAlive();
  // Zero: no watchdog.
  std::chrono::microseconds watchdogInterval() const { return watchdogInterval_; }

 private:
  void send(const std::string& state);

  const std::chrono::microseconds watchdogInterval_;
  std::atomic<bool> failureLogged_{false};
};

// The notification task: at each tick it sends the status line when it has
// changed, and, with a watchdog, a keep-alive at half the watchdog interval
// while no watched task is wedged (busy for longer than the interval).
// Without a watchdog it ticks every second, for the status alone.
class ServiceNotifier {
 public:
  // `statusText` is called on the notification task, at most once a tick.
  ServiceNotifier(ServiceManager& manager, std::function<std::string()> statusText,
                  Liveness liveness);
  // Ends the task: call it before anything that statusText or the watched
  // tasks' marks refer to goes away.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The tick: one second, or half the watchdog interval when that is shorter.
  static std::chrono::microseconds tickFor(std::chrono::microseconds watchdogInterval);
  // Whether a tick at `now` sends the keep-alive that is due at `due`. Ticks
  // wake a little late by varying amounts, so one may come just before the
  // due time: waiting for the next tick would then space two keep-alives a
  // whole watchdog interval apart, and the manager would end the relay.
  static bool keepAliveDue(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point due,
                           std::chrono::microseconds tick);

 private:
  void run(const std::stop_token& stop);
  void tick(std::chrono::steady_clock::time_point now);
  void checkLiveness(std::chrono::steady_clock::time_point now);

  ServiceManager& manager_;
  const std::function<std::string()> statusText_;
  Liveness liveness_;
  std::string lastStatus_;
  bool statusSent_ = false;
  std::set<std::string> wedged_;  // logged once each, until they work again
  std::chrono::steady_clock::time_point nextKeepAlive_{};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread task_;  // last: started once every member above exists
};

}  // namespace orlim
