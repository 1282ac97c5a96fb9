#include "radar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace orlim::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* linkEndName(LinkEnd how) {
  switch (how) {
    case LinkEnd::Fin:
      return "FIN";
    case LinkEnd::Reset:
      return "reset";
    case LinkEnd::CutInHeader:
      return "cut in a header";
    case LinkEnd::CutInBody:
      return "cut in a body";
  }
  return "?";
}

FakeRadar::FakeRadar(NumberedShape shape, std::uint64_t seed) : shape_(shape), random_(seed) {}

bool FakeRadar::listen(std::string& error) {
  net::Result<net::Socket> listened = net::listenTcp("127.0.0.1:0");
  if (!listened) {
    error = std::move(listened.error);
    return false;
  }
  listener_ = std::move(listened.value);
  const std::string local = net::localAddress(listener_.fd());
  port_ = std::stoi(local.substr(local.rfind(':') + 1));
  return true;
}

bool FakeRadar::accept(std::chrono::milliseconds timeout) {
  link_.close();
  pollfd p{listener_.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  link_ = std::move(net::acceptTcp(listener_).value.socket);
  if (!link_) return false;
  // Writes wait in poll, so that a relay that stops reading cannot hold the
  // radar's thread for ever.
  ::fcntl(link_.fd(), F_SETFL, ::fcntl(link_.fd(), F_GETFL) | O_NONBLOCK);
  ++links_;
  return true;
}

bool FakeRadar::writeAll(const std::uint8_t* data, std::size_t size,
                         const std::function<bool()>& keepGoing) {
  while (size > 0) {
    const ssize_t n = ::send(link_.fd(), data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (keepGoing && !keepGoing()) return false;
    // A relay that has gone (killed, or stopped) has closed its end: a full
    // send buffer towards a peer whose window stays shut would otherwise be
    // waited on until the kernel gives up on that peer, minutes later, while
    // the next relay's connection waits unaccepted.
    pollfd p{link_.fd(), POLLOUT | POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
  return true;
}

bool FakeRadar::send(std::size_t count, const std::function<bool()>& keepGoing) {
  if (!link_) return false;
  buffer_.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const auto frame = numberedFrame(shape_, next_ + k);
    buffer_.insert(buffer_.end(), frame.begin(), frame.end());
  }
  // Pieces of random sizes: frames meet the relay split anywhere, and several
  // together.
  std::size_t at = 0;
  while (at < buffer_.size()) {
    const std::size_t piece =
        std::min<std::size_t>(buffer_.size() - at, 1 + random_() % (2 * 8192));
    if (!writeAll(buffer_.data() + at, piece, keepGoing)) {
      link_.close();
      return false;
    }
    at += piece;
  }
  next_ += count;
  return true;
}

void FakeRadar::end(LinkEnd how) {
  if (!link_) return;
  const auto frame = numberedFrame(shape_, next_);
  std::size_t part = 0;
  if (how == LinkEnd::CutInHeader) part = 1 + random_() % 7;
  if (how == LinkEnd::CutInBody) part = 8 + random_() % (frame.size() - 8);
  if (part > 0) writeAll(frame.data(), part, {});
  if (how == LinkEnd::Reset) {
    const linger now{1, 0};
    ::setsockopt(link_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  link_.close();
}

Feeder::Feeder(FakeRadar& radar, double rate)
    : radar_(radar), rate_(rate), thread_([this](const std::stop_token& stop) { run(stop); }) {}

void Feeder::run(const std::stop_token& stop) {
  const auto keepGoing = [&] { return !stop.stop_requested() && !dropRequested_; };
  auto due = Clock::now();
  const auto period =
      rate_ > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_))
          : Clock::duration::zero();
  while (!stop.stop_requested()) {
    if (dropRequested_.exchange(false)) radar_.end(LinkEnd::Fin);
    if (!radar_.linked()) {
      linked_ = false;
      if (!radar_.accept(100ms)) continue;
      links_ = radar_.links();
      linked_ = true;
      due = Clock::now();
    }
    if (rate_ > 0) {
      // Catches up after a pause in bounded steps, never in one burst.
      const auto now = Clock::now();
      if (now < due) {
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, 50ms));
        continue;
      }
      if (now - due > 1s) due = now;
      due += period;
    }
    if (radar_.send(1, keepGoing)) sent_ = radar_.sent();
  }
  radar_.end(LinkEnd::Fin);
  linked_ = false;
}

}  // namespace orlim::soak
