#include "laggard.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "../orlim-sim/stamp.h"

namespace orlim::bench {

using tools::interrupted;
using namespace std::chrono_literals;

namespace {

// How often the watch looks at the connection and the relay's output: the
// resolution of the drop's time.
constexpr auto kTick = 2ms;
// A connection that ended is taken as dropped by the relay; its warning, which
// gives the reason, is waited for this long.
constexpr std::uint64_t kWarningWaitNs = 200'000'000;

std::uint64_t nanos(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(ms).count());
}

}  // namespace

Laggard::Laggard(net::Socket socket, Lag lag, const tools::Child& relay,
                 std::chrono::milliseconds stay)
    : socket_(std::move(socket)),
      lag_(lag),
      relay_(relay),
      stay_(stay),
      warning_("Dropped slow broadcast client " + net::localAddress(socket_.fd()) + ": "),
      warningsBefore_(relay.countOutput(warning_)),
      buffer_(64 * 1024),
      thread_([this](const std::stop_token& stop) { watch(stop); }) {}

LagWatch Laggard::wait() {
  thread_.request_stop();
  thread_.join();
  return seen_;
}

bool Laggard::readPaced(std::uint64_t elapsedNs) {
  const auto allowed = static_cast<std::uint64_t>(double(elapsedNs) / 1e9 * kSlowBytesPerSecond);
  while (bytesRead_ < allowed) {
    const std::size_t want = std::min<std::uint64_t>(allowed - bytesRead_, buffer_.size());
    const ssize_t n = ::recv(socket_.fd(), buffer_.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      bytesRead_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// The peer's FIN or a reset, seen without reading what is still unread.
bool Laggard::hungUp() const {
  pollfd p{socket_.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Laggard::warned() const { return relay_.countOutput(warning_) > warningsBefore_; }

void Laggard::watch(const std::stop_token& stop) {
  // Its first frame; given up when the phase ends without one.
  for (;;) {
    if (stop.stop_requested() || interrupted()) return;
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) break;
  }
  const std::uint64_t first = sim::monotonicNanos();
  seen_.started = true;
  seen_.firstNs = first;

  std::uint64_t closedNs = 0;
  for (;;) {
    const std::uint64_t now = sim::monotonicNanos();
    if (closedNs == 0 && ((lag_ == Lag::Slow && !readPaced(now - first)) || hungUp())) {
      closedNs = now;
    }
    if (warned()) {
      const std::string out = relay_.output();
      const std::size_t at = out.rfind(warning_) + warning_.size();
      seen_.reason = out.substr(at, out.find_first_of("\"\n", at) - at);
      seen_.end = seen_.reason.rfind("no progress", 0) == 0 ? "timeout"
                  : seen_.reason.rfind("backlog", 0) == 0   ? "backlog"
                                                            : seen_.reason;
      seen_.endNs = closedNs != 0 ? closedNs : now;
      return;
    }
    if (closedNs != 0 && now - closedNs > kWarningWaitNs) {
      seen_.end = "closed";
      seen_.endNs = closedNs;
      return;
    }
    if (now >= first + nanos(stay_) || interrupted()) {
      socket_.close();
      seen_.end = "left";
      seen_.endNs = now;
      return;
    }
    std::this_thread::sleep_for(kTick);
  }
}

}  // namespace orlim::bench
