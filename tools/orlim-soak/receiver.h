#pragma once
// The soak's clients of the relay: connections made within a time limit, and
// receivers that check every byte they get in a thread of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/net.h"
#include "streamcheck.h"

namespace orlim::soak {

// A connection to 127.0.0.1:port, or an invalid socket with `error` set when
// it is refused or not made within `timeout`. A relay that has stopped
// accepting leaves connections hanging in its backlog: hence the limit.
net::Socket connectWithin(int port, std::chrono::milliseconds timeout, std::string& error);

// The same, tried again while the port refuses (the relay is starting) until
// `timeout` has passed.
net::Socket connectWhenListening(int port, std::chrono::milliseconds timeout, std::string& error);

// Closes with a reset instead of a FIN, as a client killed with unread bytes
// in its buffer does.
void closeWithReset(net::Socket& socket);

// Reads one connection until stopped, checking the stream as it comes.
class Receiver {
 public:
  Receiver(net::Socket socket, StreamRule rule, std::optional<std::uint64_t> first);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::uint64_t frames() const { return frames_.load(); }
  bool failed() const { return failed_.load(); }
  // Waits until `count` frames have come; false on a fault, the end of the
  // connection, or the timeout.
  bool waitFor(std::uint64_t count, std::chrono::milliseconds timeout) const;
  // Ends the reading (the socket stays open until the receiver goes).
  void stop();
  // Stops, then the verdict: empty when exactly `expected` frames (when
  // given) came whole and in order, and the connection was still open.
  std::string verdict(std::optional<std::uint64_t> expected);
  // Stops and closes the connection with a FIN.
  void close();

 private:
  void run();
  void failWith(std::string text);

  net::Socket socket_;
  StreamCheck check_;  // the reading thread's until it has been joined
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string error_;   // guarded by mutex_
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace orlim::soak
