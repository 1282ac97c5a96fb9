#include "clients.h"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "base/net.h"
#include "child.h"

namespace orlim::bench {

using tools::interrupted;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Received Client::receive(std::uint64_t count, Clock::time_point deadline) {
  Received got;
  got.latencies.reserve(count);
  checker_.restart();
  const std::uint64_t before = framesReceived_.load(std::memory_order_relaxed);
  while (checker_.frames() < count) {
    // Reads time out now and then (SO_RCVTIMEO) to look at the deadline and
    // for an interrupt, at no extra system call per read.
    const net::IoResult r = net::readSome(socket_.fd(), buffer_.data(), buffer_.size());
    const std::uint64_t now = sim::monotonicNanos();
    if (interrupted()) {
      got.error = "interrupted";
      break;
    }
    if (r.err == EAGAIN || r.err == EWOULDBLOCK) {
      if (Clock::now() >= deadline) {
        got.error = "timed out";
        break;
      }
      continue;
    }
    if (!r.ok()) {
      got.error = "read: " + net::errorText(r.err);
      break;
    }
    if (r.bytes == 0) {
      got.error = "the connection was closed";
      break;
    }
    const std::uint64_t had = checker_.frames();
    if (!checker_.feed(buffer_.data(), r.bytes, now, got.latencies)) {
      got.error = checker_.error();
      break;
    }
    if (checker_.frames() > had) {
      if (had == 0) got.firstNs = now;
      got.lastNs = now;
      framesReceived_.store(before + checker_.frames(), std::memory_order_relaxed);
    }
  }
  got.frames = checker_.frames();
  if (got.error.empty() && got.frames > count) {
    got.error = "more frames than were sent";
  } else if (got.error.empty() && !checker_.atFrameBoundary()) {
    got.error = "bytes after the last frame";
  }
  return got;
}

std::unique_ptr<Client> connectClient(int port, std::size_t bodyBytes,
                                      std::chrono::milliseconds timeout, std::string& error) {
  const auto deadline = Clock::now() + timeout;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (;;) {
    net::Result<net::Socket> s = net::connectTcp(address);
    if (s) {
      timeval wake{0, 100'000};
      ::setsockopt(s.value.fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
      error.clear();
      return std::make_unique<Client>(std::move(s.value), bodyBytes);
    }
    error = std::move(s.error);
    if (interrupted() || Clock::now() >= deadline) {
      error = "cannot connect to " + address + ": " + error;
      return nullptr;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Reception::Reception(const std::vector<Client*>& clients, std::uint64_t count,
                     Clock::time_point deadline)
    : received_(clients.size()) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    threads_.emplace_back([this, client = clients[i], i, count, deadline] {
      received_[i] = client->receive(count, deadline);
    });
  }
}

std::vector<Received> Reception::wait() {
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
  if (thread_.joinable()) thread_.join();
  return std::move(samples_);
}

}  // namespace orlim::bench
