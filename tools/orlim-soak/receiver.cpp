/*
 * Opens loopback connections under a time limit and checks what arrives on each in a thread of its
 * own. That thread starts with the Receiver, feeds each read to the StreamCheck and publishes the
 * frame count through an atomic, which waitFor polls. The first fault ends the reading and is kept
 * under the mutex. The check itself has no lock: verdict may read it only because stop has joined
 * the thread first.
 */
#include "receiver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "child.h"

namespace orlim::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

net::Socket connectWithin(int port, std::chrono::milliseconds timeout, std::string& error) {
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) {
    error = "socket: " + net::errorText(errno);
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      error = "connect: " + net::errorText(errno);
      return {};
    }
    // The socket turns writable when the connection is made and also when it fails; SO_ERROR below
    // tells which.
    pollfd p{s.fd(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 0) {
      error = "connect: no answer within " + std::to_string(timeout.count()) + " ms";
      return {};
    }
    if (n < 0 || ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      error = "connect: " + net::errorText(n < 0 ? errno : err);
      return {};
    }
  }
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) & ~O_NONBLOCK);
  return s;
}

net::Socket connectWhenListening(int port, std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The sleep can overrun the deadline, and poll takes a negative timeout as no limit: with 10
    // ms left before a 20 ms sleep, `left` is about -10 and becomes 1. After a success `error` may
    // still hold an earlier refusal, so callers go by the socket.
    net::Socket s = connectWithin(port, std::max(left, std::chrono::milliseconds(1)), error);
    if (s || Clock::now() >= deadline || tools::interrupted()) return s;
    std::this_thread::sleep_for(20ms);
  }
}

void closeWithReset(net::Socket& socket) {
  if (!socket) return;
  const linger now{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  socket.close();
}

Receiver::Receiver(net::Socket socket, StreamRule rule, std::optional<std::uint64_t> first)
    : socket_(std::move(socket)), check_(rule, first), thread_([this] { run(); }) {}

Receiver::~Receiver() { stop(); }

void Receiver::run() {
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    const net::IoResult r = net::readSome(socket_.fd(), buffer.data(), buffer.size());
    // Tested before the result, since stop's shutdown also ends the read and would pass for a
    // close by the relay. Bytes of this last read go unchecked: wait for the frames before
    // stopping.
    if (stopping_) return;
    if (!r.ok()) return failWith("read: " + net::errorText(r.err));
    if (r.bytes == 0) return failWith("the relay closed the connection");
    if (!check_.feed(buffer.data(), r.bytes)) return failWith(check_.error());
    frames_.store(check_.frames());
  }
}

void Receiver::failWith(std::string text) {
  std::lock_guard lock(mutex_);
  error_ = std::move(text);
  failed_ = true;
}

bool Receiver::waitFor(std::uint64_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (frames() < count) {
    if (failed() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void Receiver::stop() {
  // Lets verdict, close and the destructor each call stop, in any order.
  if (!thread_.joinable()) return;
  stopping_ = true;
  // Wakes the blocked read without giving up the descriptor.
  socket_.shutdownBoth();
  thread_.join();
}

std::string Receiver::verdict(std::optional<std::uint64_t> expected) {
  stop();
  {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return error_;
  }
  return check_.verdict(expected);
}

void Receiver::close() {
  stop();
  // Closed only after the join, so the thread cannot read from a descriptor number that has been
  // reused.
  socket_.close();
}

}  // namespace orlim::soak
