/*
 * Maps accept's errno to a verdict and, for blocking callers, acts on it in the calling thread,
 * keeping no state but the caller's throttle.
 */
#include "relay/acceptretry.h"

#include <cerrno>
#include <thread>

#include "base/net.h"

namespace orlim {

AcceptRetry acceptRetryFor(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:  // a firewall rule refused the peer
      return AcceptRetry::Now;
    default:
      // Any errno neither listed above nor a shortage is final.
      return net::isResourceShortage(err) ? AcceptRetry::AfterPause : AcceptRetry::Never;
  }
}

bool retryAccept(int err, LogThrottle& throttle, const std::function<void(std::uint64_t)>& warn) {
  const AcceptRetry retry = acceptRetryFor(err);
  if (retry == AcceptRetry::Never) return false;
  // A zero count skips only the warning; the pause and retry still follow.
  if (const std::uint64_t covered = throttle.occur()) warn(covered);
  if (retry == AcceptRetry::AfterPause) std::this_thread::sleep_for(kAcceptPause);
  return true;
}

}  // namespace orlim
