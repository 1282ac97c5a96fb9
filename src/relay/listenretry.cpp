#include "relay/listenretry.h"

#include <cerrno>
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
bool pauseUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

net::Result<net::Socket> listenWaitingOutShortage(const std::string& address,
                                                  const std::stop_token& stop,
                                                  LogThrottle& throttle) {
  const auto stopped = [] { return net::Result<net::Socket>::failure(ECANCELED); };
  for (;;) {
    if (stop.stop_requested()) return stopped();
    net::Result<net::Socket> listener = net::listenTcp(address);
    if (listener || !net::isResourceShortage(listener.err)) return listener;
    if (const std::uint64_t covered = throttle.occur()) {
      log::warnf("Cannot listen yet, trying again: {} ({})", listener.error, timesText(covered));
    }
    if (!pauseUnlessStopped(stop, kListenPause)) return stopped();
  }
}

}  // namespace orlim
