#pragma once
// The soak's own radar: it listens on loopback, takes the relay's connection,
// sends numbered frames (streamcheck.h) and ends the link in each of the ways
// a real radar link ends. One thread at a time uses a radar: the check's own,
// or a Feeder's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "streamcheck.h"

namespace orlim::soak {

enum class LinkEnd {
  Fin,          // an orderly close after whole frames
  Reset,        // a reset after whole frames
  CutInHeader,  // a close after part of the next frame's header
  CutInBody,    // a close after the next frame's header and part of its body
};

const char* linkEndName(LinkEnd how);

class FakeRadar {
 public:
  explicit FakeRadar(NumberedShape shape, std::uint64_t seed = 1);

  // Listens on a free port of 127.0.0.1; false with `error` set on failure.
  bool listen(std::string& error);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the relay's next connection, up to `timeout`; true once linked.
  bool accept(std::chrono::milliseconds timeout);
  bool linked() const { return link_.valid(); }
  std::uint64_t links() const { return links_; }

  // Writes the next `count` whole frames, in pieces of random sizes. False when
  // the link fails (it is then closed), or when `keepGoing` says to give up
  // while the relay does not take the bytes.
  bool send(std::size_t count, const std::function<bool()>& keepGoing = {});
  // Ends the link. A cut leaves part of the next frame on it: that frame is
  // sent whole again on the next link.
  void end(LinkEnd how);

  // Frames sent whole: the number of the next frame.
  std::uint64_t sent() const { return next_; }

 private:
  bool writeAll(const std::uint8_t* data, std::size_t size, const std::function<bool()>& keepGoing);

  NumberedShape shape_;
  std::mt19937_64 random_;
  net::Socket listener_;
  net::Socket link_;
  int port_ = 0;
  std::uint64_t links_ = 0;
  std::uint64_t next_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Feeds a radar's frames to the relay from a thread of its own, at `rate`
// frames per second (0: as fast as the relay takes them). Whenever the link
// ends (or drop() asks for it) it waits for the relay to connect again.
class Feeder {
 public:
  Feeder(FakeRadar& radar, double rate);
  ~Feeder() = default;  // the thread is stopped and joined

  std::uint64_t links() const { return links_.load(); }
  bool linked() const { return linked_.load(); }
  std::uint64_t sent() const { return sent_.load(); }
  // Ends the current link with a FIN, at the feeder's next step.
  void drop() { dropRequested_ = true; }

 private:
  void run(const std::stop_token& stop);

  FakeRadar& radar_;
  double rate_;
  std::atomic<std::uint64_t> links_{0};
  std::atomic<bool> linked_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> dropRequested_{false};
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace orlim::soak
