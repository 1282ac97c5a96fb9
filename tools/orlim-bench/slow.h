#pragma once
// The slow-consumer scenarios: ten clients of the broadcast port read at full
// speed while one more lags behind (it never reads, or it reads 100 kB/s),
// with the port's limits of slow clients set, and without them. Each run
// sends the same frames twice through one relay: to the ten alone (the
// reference), then with the laggard connected.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "laggard.h"
#include "runs.h"
#include "slowreport.h"

namespace orlim::bench {

struct SlowScenario {
  std::string name;
  Lag lag = Lag::Stalled;
  std::string sendTimeout;  // the port's keys as written; empty: absent
  std::string maxBacklog;
  double rate = 0;           // frames per second; 0: full speed
  std::uint64_t frames = 0;  // per phase, before the scale
  std::size_t runs = 1;      // of the reference and the lagging phase each
  // The others' rate while it lags is taken from this long after its first
  // frame (time for the socket buffers to fill, say) to its drop or leaving.
  std::chrono::milliseconds settle{0};
  // Unless dropped before, the laggard leaves this long after its first frame.
  std::chrono::milliseconds stay{5000};
};

// Every slow-consumer scenario, in the order they run.
std::vector<SlowScenario> slowScenarios();

// Runs one scenario with its own relay, whose files go into `workDir`; the
// phases have `scale` times their frames, but at least a second's worth.
SlowRow runSlow(const Programs& programs, const std::filesystem::path& workDir,
                const SlowScenario& scenario, double scale);

}  // namespace orlim::bench
