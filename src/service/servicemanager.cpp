// The notification task owns everything it uses once started; the main task
// only constructs and destroys it. The keep-alive is withheld, never faked:
// when a task is wedged the manager's watchdog runs out and it restarts the
// relay, which is the point.

#include "service/servicemanager.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <systemd/sd-daemon.h>

#include "base/durationtext.h"
#include "base/net.h"
#include "log/log.h"

namespace orlim {

using namespace std::chrono_literals;

std::unique_ptr<ServiceManager> ServiceManager::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  std::uint64_t usec = 0;
  // Zero or less: no watchdog, or one meant for another process.
  if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
  return std::make_unique<ServiceManager>(std::chrono::microseconds(usec));
}

void ServiceManager::ready() { send("READY=1"); }
void ServiceManager::stopping() { send("STOPPING=1"); }
void ServiceManager::status(const std::string& text) { send("STATUS=" + text); }
void ServiceManager::keepAlive() { send("WATCHDOG=1"); }

void ServiceManager::send(const std::string& state) {
  const int r = sd_notify(0, state.c_str());
  // Said once: a manager that cannot be told stays so, and the log must not fill.
  if (r >= 0 || failureLogged_.exchange(true)) return;
  log::warnf("Notifying the service manager failed: {}", net::errorText(-r));
}

std::chrono::microseconds ServiceNotifier::tickFor(std::chrono::microseconds watchdogInterval) {
  const std::chrono::microseconds second = 1s;
  if (watchdogInterval.count() <= 0) return second;
  return std::clamp<std::chrono::microseconds>(watchdogInterval / 2, 1ms, second);
}

bool ServiceNotifier::keepAliveDue(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::time_point due,
                                   std::chrono::microseconds tick) {
  return now + tick / 2 >= due;
}

ServiceNotifier::ServiceNotifier(ServiceManager& manager, std::function<std::string()> statusText,
                                 Liveness liveness)
    : manager_(manager),
      statusText_(std::move(statusText)),
      liveness_(std::move(liveness)),
      task_([this](const std::stop_token& stop) { run(stop); }) {}

ServiceNotifier::~ServiceNotifier() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void ServiceNotifier::run(const std::stop_token& stop) {
  const std::chrono::microseconds period = tickFor(manager_.watchdogInterval());
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    tick(std::chrono::steady_clock::now());
    // Ticks keep their pace even when one is late: the next is due a period
    // after the one before, or now if that has passed.
    next = std::max(next + period, std::chrono::steady_clock::now());
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next, [] { return false; });
  }
}

void ServiceNotifier::tick(std::chrono::steady_clock::time_point now) {
  std::string text = statusText_();
  if (!statusSent_ || text != lastStatus_) {
    manager_.status(text);
    lastStatus_ = std::move(text);
    statusSent_ = true;
  }
  const std::chrono::microseconds interval = manager_.watchdogInterval();
  if (interval.count() <= 0) return;
  checkLiveness(now);
  if (!wedged_.empty() || !keepAliveDue(now, nextKeepAlive_, tickFor(interval))) return;
  manager_.keepAlive();
  nextKeepAlive_ = now + interval / 2;
}

void ServiceNotifier::checkLiveness(std::chrono::steady_clock::time_point now) {
  const std::chrono::microseconds interval = manager_.watchdogInterval();
  const std::vector<std::string> names = liveness_.wedged(now, interval);
  const std::set<std::string> wedged(names.begin(), names.end());
  for (const std::string& name : wedged) {
    if (wedged_.count(name) == 0) {
      log::warnf("{} has been busy for more than {}: the watchdog is no longer kept alive", name,
                 durationText(std::chrono::duration_cast<std::chrono::milliseconds>(interval)));
    }
  }
  for (const std::string& name : wedged_) {
    if (wedged.count(name) == 0) log::infof("{} works again: the watchdog is kept alive", name);
  }
  wedged_ = wedged;
}

}  // namespace orlim
