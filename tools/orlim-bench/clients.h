#pragma once
// The receiving clients of a benchmark: real TCP connections, one thread each
// while a phase runs, every frame checked and its latency taken.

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
      : socket_(std::move(socket)), checker_(bodyBytes), buffer_(256 * 1024) {}

  // Receives `count` frames of a new simulator run; gives up at `deadline`, on
  // the end of the stream, on a fault in the stream, or on an interrupt.
  Received receive(std::uint64_t count, std::chrono::steady_clock::time_point deadline);

  // Every whole frame since the connection, for a look from another thread
  // while receive() runs.
  std::uint64_t framesReceived() const { return framesReceived_.load(std::memory_order_relaxed); }

 private:
  net::Socket socket_;
  FrameChecker checker_;
  std::atomic<std::uint64_t> framesReceived_{0};
  std::vector<std::uint8_t> buffer_;
};

// Connects one client to 127.0.0.1:port, retrying while the port does not
// listen yet; nothing when `timeout` passes first.
std::unique_ptr<Client> connectClient(int port, std::size_t bodyBytes,
                                      std::chrono::milliseconds timeout, std::string& error);

// One phase on every client at once, one thread each, from construction
// until wait() has collected what each received.
class Reception {
 public:
  Reception(const std::vector<Client*>& clients, std::uint64_t count,
            std::chrono::steady_clock::time_point deadline);
  ~Reception() = default;  // the threads end by their deadline at the latest
  std::vector<Received> wait();

 private:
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
