#pragma once
// Waiting for a condition with a bound: every wait of the soak ends, at the
// latest at its timeout or on Ctrl-C.

#include <chrono>
#include <thread>

#include "child.h"

namespace orlim::soak {

// Polls `done` every `step` until it holds; false on timeout or interrupt.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (tools::interrupted() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace orlim::soak
