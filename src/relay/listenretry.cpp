#include "relay/listenretry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "log/log.h"

namespace orlim {
namespace {

// Long enough not to spin while nothing is released, short enough that the
// port is back soon after a client has gone.
constexpr auto kListenPause = std::chrono::milliseconds(250);

// Sleeps for `pause` or until a stop is requested; false on a stop.
bool pauseUnlessStopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

net::Socket listenWaitingOutShortage(const std::string& address, std::stop_token stop,
                                     LogThrottle& throttle, std::string& error) {
  for (;;) {
    error.clear();
    if (stop.stop_requested()) return {};
    int err = 0;
    net::Socket listener = net::listenTcp(address, error, err);
    if (listener || !net::isResourceShortage(err)) return listener;
    if (const std::uint64_t covered = throttle.occur()) {
      log::warnf("Cannot listen yet, trying again: {} ({})", error, timesText(covered));
    }
    if (!pauseUnlessStopped(stop, kListenPause)) {
      error.clear();
      return {};
    }
  }
}

}  // namespace orlim
