#pragma once
// Whether a consumer of the radar's frames has anywhere to send them.
//
// The control port drops the radar's frames while no client is registered.
// Queuing them only to drop them would cost the link a hand-over and the
// forwarding task a wake-up per batch, so the link skips that queue while the
// gate is shut. The consumer opens the gate before it can take frames and
// shuts it only once it certainly cannot; in between, frames are queued as
// ever. A client therefore starts on a frame boundary and misses nothing sent
// after it was registered.

#include <atomic>

namespace orlim {

class FrameGate {
 public:
  void open() { open_.store(true, std::memory_order_release); }
  void shut() { open_.store(false, std::memory_order_release); }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace orlim
