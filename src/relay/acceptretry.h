#pragma once
// Accepting again after a failed accept.
//
// A failed accept ends nothing when the listener is not at fault: a peer that
// gave up before it was accepted, a signal, a firewall rule that refused the
// peer, or a passing shortage of descriptors or memory. A burst of connections
// or a client that resets at once must not end the relay. A shortage calls for
// a short pause before the next try, or the task would spin until something is
// released. The broadcast and control ports block in accept; the status
// service accepts on its io_context and waits out the pause with a timer.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/logthrottle.h"

namespace orlim {

// The pause before accepting again after a shortage of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

enum class AcceptRetry {
  Never,       // the listener itself is broken: the failure is final
  Now,         // accept again at once
  AfterPause,  // accept again after kAcceptPause
};

// What a failed accept with errno value `err` calls for.
AcceptRetry acceptRetryFor(int err);

// For a task that blocks in accept, after a failed accept with `err`: false
// when the failure is final. Otherwise reports it through `throttle` (`warn`
// writes the line, given how many failures it stands for), sleeps through the
// pause when one is called for, and returns true.
bool retryAccept(int err, LogThrottle& throttle, const std::function<void(std::uint64_t)>& warn);

}  // namespace orlim
