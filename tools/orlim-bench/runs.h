#pragma once
// The three ways the benchmark moves the simulator's frames to its clients:
// through the relay, straight from the simulator (the reference), and through
// `ncat --broker` (a peer that a user might pick instead).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace orlim::bench {

struct Programs {
  std::filesystem::path proxy;
  std::filesystem::path sim;
  std::filesystem::path ncat;  // empty when it is not installed
  // A program (with its arguments) that runs the relay, such as a profiler;
  // empty to run it directly.
  std::vector<std::string> proxyWrapper;
};

// One simulator run: `frames` frames at `rate` frames per second (0: as fast
// as the receivers take them).
struct Phase {
  double rate = 0;
  std::uint64_t frames = 0;
};

struct Setup {
  std::size_t bodyBytes = 0;
  int clients = 1;
  bool control = false;  // relay only: a control client that reads every frame too
};

struct PhaseResult {
  Delivery delivery;
  std::optional<double> cpuSecondsPerMFrame;  // relay only
  std::optional<double> rssMiB;               // relay only: peak so far
  std::string error;
};

// CPU the relay used while its radar link and its clients were connected and
// no frame flowed.
struct Idle {
  double seconds = 0;
  double cpuSeconds = 0;
};

// `workDir` is a fresh folder for this run's configuration, logs and dumps.
std::vector<PhaseResult> runRelay(const Programs& programs, const std::filesystem::path& workDir,
                                  const Setup& setup, const std::vector<Phase>& phases,
                                  std::optional<Idle>* idle);
std::vector<PhaseResult> runDirect(const Programs& programs, const std::filesystem::path& workDir,
                                   const Setup& setup, const std::vector<Phase>& phases);
std::vector<PhaseResult> runPeer(const Programs& programs, const std::filesystem::path& workDir,
                                 const Setup& setup, const std::vector<Phase>& phases);

}  // namespace orlim::bench
