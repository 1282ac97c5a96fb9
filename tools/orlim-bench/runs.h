#pragma once
// The three ways the benchmark moves the simulator's frames to its clients:
// through the relay, straight from the simulator (the reference), and through
// `ncat --broker` (a peer that a user might pick instead).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "clients.h"
#include "relayconfig.h"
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
  // Relay only: the metrics endpoint on, and scraped every second from the
  // relay's start to its stop.
  bool metrics = false;
  // Relay only: the dump files' index on (`dump.index`).
  bool index = false;
  // Relay only: publishing every frame to this NATS server's stream BENCH.
  std::string natsUrl{};
  // The simulator's --batch: the most frames it writes with one send call.
  unsigned simBatch = 1;
  // Relay only: `dump.rotateTimeout` in milliseconds (0: an hour), and
  // `dump.maxAge` as written (empty: the key left out).
  long rotateMs = 0;
  std::string dumpMaxAge{};
  // Relay only: dump files a month old made in the dump folder once the
  // clients are connected, for the retention of the next rotation to remove.
  std::size_t oldDumpFiles = 0;
};

struct PhaseResult {
  Delivery delivery;
  std::optional<double> cpuSecondsPerMFrame;  // relay, and ncat --broker
  std::optional<double> rssMiB;               // relay and ncat --broker: peak so far
  std::uint64_t scrapes = 0;                  // relay with metrics: whole replies in the phase
  // Relay with metrics, in the last phase's result: its CPU milliseconds per
  // scrape, from scrapes one after the other once the phases are over.
  std::optional<double> cpuMsPerScrape;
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

// The pieces of a run, also for the slow-consumer scenarios.

// The simulator's arguments for one phase: `mode` is --listen (the relay
// connects to it), --connect or --fanout-listen; `where` its address.
std::vector<std::string> simArgs(const std::string& mode, const std::string& where,
                                 const Setup& setup, const Phase& phase);
// When the clients give up on a phase.
std::chrono::steady_clock::time_point phaseDeadline(const Phase& phase);
// Connects `count` clients to 127.0.0.1:port; false with `error` set when one fails.
bool connectClients(int port, int count, std::size_t bodyBytes,
                    std::vector<std::unique_ptr<Client>>& clients, std::string& error);
std::vector<Client*> pointers(const std::vector<std::unique_ptr<Client>>& clients);
// `error` with the last lines the child wrote.
std::string withTail(const std::string& error, const tools::Child& child);
// Runs the simulator with `args` for one phase while `receivers` read; sets
// `error` when it does not end cleanly.
std::vector<Received> runPhase(const Programs& programs, const std::vector<std::string>& args,
                               const std::filesystem::path& log,
                               const std::vector<Client*>& receivers, const Phase& phase,
                               std::string& error);
// Makes `count` empty dump files in `folder`, named as the recorder names its
// files and last modified a month ago; false with `error` set on a failure.
bool makeOldDumpFiles(const std::filesystem::path& folder, std::size_t count, std::string& error);
// Writes `config` into `workDir` and starts the relay on it (under the
// wrapper, if any); its output goes to workDir/proxy.log.
std::unique_ptr<tools::Child> startRelay(const Programs& programs,
                                         const std::filesystem::path& workDir,
                                         const tools::RelayConfig& config, std::string& error);

}  // namespace orlim::bench
