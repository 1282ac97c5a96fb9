/*
 * Receives the frames of a benchmark phase and records when they arrived. Bytes go from a socket
 * read through take() into the checker, which appends the latencies to the phase's result.
 * Reception runs this either in one blocking thread per client or in a few threads that each wait
 * on an epoll set, and both ways use the same begin(), take() and finish(). A failure is a text in
 * that result, which makes done() true and so ends the client's part. The atomic frame counter
 * lets ProgressLog watch from its own thread.
 */
#include "clients.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "base/net.h"
#include "child.h"

namespace orlim::bench {

using tools::interrupted;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Client::begin(std::uint64_t count) {
  got_ = Received{};
  // Reserving now avoids reallocations while frames are being timed.
  got_.latencies.reserve(count);
  checker_.restart();
  count_ = count;
  // The checker restarts at 0 in each phase, but the public counter goes on: after a phase of 1000
  // frames, the first frame of the next one makes it 1001.
  before_ = framesReceived_.load(std::memory_order_relaxed);
}

// All frames that one read completes share its time `now`. The first time noted is that of the
// read that completed the first frame, not of the first byte.
void Client::take(const std::uint8_t* data, std::size_t size, std::uint64_t now) {
  const std::uint64_t had = checker_.frames();
  if (!checker_.feed(data, size, now, got_.latencies)) {
    got_.error = checker_.error();
    return;
  }
  if (checker_.frames() > had) {
    if (had == 0) got_.firstNs = now;
    got_.lastNs = now;
    framesReceived_.store(before_ + checker_.frames(), std::memory_order_relaxed);
  }
}

Received Client::finish() {
  got_.frames = checker_.frames();
  // One read can bring more than the frames asked for, so the surplus shows only here. An earlier
  // error is kept, being the cause.
  if (got_.error.empty() && got_.frames > count_) {
    got_.error = "more frames than were sent";
  } else if (got_.error.empty() && !checker_.atFrameBoundary()) {
    got_.error = "bytes after the last frame";
  }
  return std::move(got_);
}

Received Client::receive(std::uint64_t count, Clock::time_point deadline) {
  if (buffer_.empty()) buffer_.resize(256 * 1024);
  begin(count);
  while (!done()) {
    // Reads time out now and then (SO_RCVTIMEO) to look at the deadline and
    // for an interrupt, at no extra system call per read.
    const net::IoResult r = net::readSome(socket_.fd(), buffer_.data(), buffer_.size());
    // Taken right after the read, so that the checks below do not add to the latency.
    const std::uint64_t now = sim::monotonicNanos();
    if (interrupted()) {
      got_.error = "interrupted";
    } else if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      if (Clock::now() >= deadline) got_.error = "timed out";
    } else if (!r.ok()) {
      got_.error = "read: " + net::errorText(r.err);
    } else if (r.bytes == 0) {
      got_.error = "the connection was closed";
    } else {
      take(buffer_.data(), r.bytes, now);
    }
  }
  return finish();
}

// One read per event is enough: the epoll set is level-triggered and reports the socket again
// while bytes remain. Nothing to read, or a signal, leaves the client as it was.
void Client::readReady(std::vector<std::uint8_t>& buffer) {
  const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  const std::uint64_t now = sim::monotonicNanos();
  if (n > 0) {
    take(buffer.data(), static_cast<std::size_t>(n), now);
  } else if (n == 0) {
    got_.error = "the connection was closed";
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    got_.error = "read: " + net::errorText(errno);
  }
}

std::unique_ptr<Client> connectClient(int port, std::size_t bodyBytes,
                                      std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = Clock::now() + timeout;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    net::Result<net::Socket> s = net::connectTcp(address);
    if (s) {
      // 100 ms, the longest that a read in receive() blocks before it returns to the loop.
      timeval wake{0, 100'000};
      ::setsockopt(s.value.fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
      error.clear();
      return std::make_unique<Client>(std::move(s.value), bodyBytes);
    }
    // Each failed attempt replaces the text, so the last reason is the one reported.
    error = std::move(s.error);
    if (interrupted() || Clock::now() >= deadline) {
      error.insert(0, "cannot connect to " + address + ": ");
      return nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Reception::Reception(const std::vector<Client*>& clients, std::uint64_t count,
                     Clock::time_point deadline)
    : received_(clients.size()) {
  if (clients.size() > kThreadPerClientUpTo) {
    for (std::size_t t = 0; t < kPolledThreads; ++t) {
      // `clients` is copied into the thread, since the caller's vector may be gone while it runs.
      // The clients themselves must outlive the threads.
      threads_.emplace_back([this, clients, t, count, deadline] {
        poll(clients, t, kPolledThreads, count, deadline);
      });
    }
    return;
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads_.emplace_back([this, client = clients[i], i, count, deadline] {
      // The results were sized before any thread started and each thread writes only its own
      // elements, so no lock is needed.
      received_[i] = client->receive(count, deadline);
    });
  }
}

void Reception::poll(const std::vector<Client*>& clients, std::size_t first, std::size_t step,
                     std::uint64_t count, Clock::time_point deadline) {
  std::vector<std::size_t> mine;
  // With 20 clients and a step of 2, one thread serves 0, 2 up to 18 and the other 1, 3 up to 19.
  for (std::size_t i = first; i < clients.size(); i += step) mine.push_back(i);
  for (std::size_t i : mine) clients[i]->begin(count);
  const net::Socket epollSet(::epoll_create1(EPOLL_CLOEXEC));  // closes it at the end
  const int epoll = epollSet.fd();
  if (epoll < 0) {
    // With every client failed, `left` stays 0 and the loop is skipped, but finish() still hands
    // over the errors.
    for (std::size_t i : mine) clients[i]->fail("epoll: " + net::errorText(errno));
  }
  std::size_t left = 0;
  for (std::size_t i : mine) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (epoll >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients[i]->fd(), &event) != 0) {
      clients[i]->fail("epoll_ctl: " + net::errorText(errno));
    }
    if (!clients[i]->done()) ++left;
  }
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::vector<epoll_event> events(256);
  while (left > 0) {
    // Wakes after 100 ms even without data, to look at the deadline and for an interrupt. A failed
    // wait returns -1 and serves no client in this round.
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      Client& client = *clients[events[k].data.u64];
      if (client.done()) continue;
      client.readReady(buffer);
      // A finished client leaves the set, or a closed socket would wake the loop again and again.
      if (client.done()) {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd(), nullptr);
        --left;
      }
    }
    const bool late = Clock::now() >= deadline;
    if (left > 0 && (late || interrupted())) {
      for (std::size_t i : mine) {
        if (!clients[i]->done()) clients[i]->fail(late ? "timed out" : "interrupted");
      }
      left = 0;
    }
  }
  for (std::size_t i : mine) received_[i] = clients[i]->finish();
}

std::vector<Received> Reception::wait() {
  // Joining comes first: the threads write the results until they end.
  for (std::jthread& t : threads_) t.join();
  threads_.clear();
  return std::move(received_);
}

namespace {

std::vector<std::uint64_t> framesOf(const std::vector<Client*>& clients) {
  std::vector<std::uint64_t> frames;
  frames.reserve(clients.size());
  for (const Client* c : clients) frames.push_back(c->framesReceived());
  return frames;
}

}  // namespace

// The members are initialised in the order of their declaration, so the starting counts are taken
// before the thread that subtracts them runs.
ProgressLog::ProgressLog(std::vector<Client*> clients)
    : clients_(std::move(clients)),
      before_(framesOf(clients_)),
      thread_([this](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          Sample s{sim::monotonicNanos(), framesOf(clients_)};
          for (std::size_t i = 0; i < s.frames.size(); ++i) s.frames[i] -= before_[i];
          samples_.push_back(std::move(s));
          std::this_thread::sleep_for(2ms);
        }
      }) {}

std::vector<Sample> ProgressLog::stop() {
  thread_.request_stop();
  // The samples have no lock, so they may be moved out only once the thread has ended.
  if (thread_.joinable()) thread_.join();
  return std::move(samples_);
}

}  // namespace orlim::bench
