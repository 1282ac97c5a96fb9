#pragma once
// The receiving clients of a benchmark: real TCP connections, every frame
// checked and its latency taken. While a phase runs, each of a few clients
// has a thread of its own that blocks in read; many clients (hundreds) are
// shared by two threads that wait on an epoll set each, since a thread per
// connection would leave the relay little of a two-core machine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "framecheck.h"
#include "lagwatch.h"
#include "report.h"

namespace orlim::bench {

class Client {
 public:
  Client(net::Socket socket, std::size_t bodyBytes)
      : socket_(std::move(socket)), checker_(bodyBytes) {}

  // Receives `count` frames of a new simulator run; gives up at `deadline`, on
  // the end of the stream, on a fault in the stream, or on an interrupt.
  Received receive(std::uint64_t count, std::chrono::steady_clock::time_point deadline);

  // The same in steps, for a thread that serves many clients: begin(), then
  // readReady() whenever the socket is readable until done(), then finish().
  void begin(std::uint64_t count);
  // One read that does not wait, into `buffer`.
  void readReady(std::vector<std::uint8_t>& buffer);
  bool done() const { return !got_.error.empty() || checker_.frames() >= count_; }
  void fail(std::string error) { got_.error = std::move(error); }
  Received finish();
  int fd() const { return socket_.fd(); }

  // Every whole frame since the connection, for a look from another thread
  // while receive() runs.
  std::uint64_t framesReceived() const { return framesReceived_.load(std::memory_order_relaxed); }

 private:
  // Takes `size` bytes received at `now`.
  void take(const std::uint8_t* data, std::size_t size, std::uint64_t now);

  net::Socket socket_;
  FrameChecker checker_;
  std::atomic<std::uint64_t> framesReceived_{0};
  std::vector<std::uint8_t> buffer_;  // receive()'s own, made at its first call
  Received got_;                      // the phase under way
  std::uint64_t count_ = 0;
  std::uint64_t before_ = 0;  // framesReceived_ at its start
};

// Connects one client to 127.0.0.1:port, retrying while the port does not
// listen yet; nothing when `timeout` passes first.
std::unique_ptr<Client> connectClient(int port, std::size_t bodyBytes,
                                      std::chrono::milliseconds timeout, std::string& error);

// One phase on every client at once, from construction until wait() has
// collected what each received: one thread per client up to
// kThreadPerClientUpTo clients, more share kPolledThreads threads.
class Reception {
 public:
  static constexpr std::size_t kThreadPerClientUpTo = 16;
  static constexpr std::size_t kPolledThreads = 2;

  Reception(const std::vector<Client*>& clients, std::uint64_t count,
            std::chrono::steady_clock::time_point deadline);
  ~Reception() = default;  // the threads end by their deadline at the latest
  std::vector<Received> wait();

 private:
  // Serves the clients whose index is `first` plus a multiple of `step`.
  void poll(const std::vector<Client*>& clients, std::size_t first, std::size_t step,
            std::uint64_t count, std::chrono::steady_clock::time_point deadline);

  std::vector<Received> received_;
  std::vector<std::jthread> threads_;
};

// The frames the clients received since its construction, sampled every 2 ms
// on a thread of its own until stop().
class ProgressLog {
 public:
  explicit ProgressLog(std::vector<Client*> clients);
  ~ProgressLog() = default;  // the thread is stopped and joined
  ProgressLog(const ProgressLog&) = delete;
  ProgressLog& operator=(const ProgressLog&) = delete;

  // Ends the sampling; the samples in time order.
  std::vector<Sample> stop();

 private:
  std::vector<Client*> clients_;
  std::vector<std::uint64_t> before_;
  std::vector<Sample> samples_;
  std::jthread thread_;  // last: it ends before the members it uses
};

}  // namespace orlim::bench
