/*
 * Runs two families of throughput and latency scenarios, prints each row as soon as it is
 * measured, and returns the rows to the caller. The two row-printing functions at the end loop
 * over the scenarios, give each a folder named after it, and call a runner that turns phase
 * results into one row. Rates and frame counts travel as lists of phases, where a rate of 0 means
 * full speed. Progress goes to standard error and tables to standard output. An interrupt stops
 * further scenarios from starting and drops the legend, but the rows already made are still
 * returned.
 */
#include "versus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "child.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;
using tools::interrupted;

// Runs of each program per vs/ scenario: the medians need at least five.
constexpr std::size_t kVersusRuns = 5;
// Full-speed runs per scale/ scenario, after its run at kScaleRate.
constexpr std::size_t kScaleFullRuns = 5;
constexpr std::size_t kScaleBody = 256;
constexpr double kScaleRate = 2000;
constexpr double kScaleSeconds = 3;
// Client-frames of a full-speed scale/ run: about the same work for every
// number of clients, within these limits of frames.
constexpr std::uint64_t kScaleClientFrames = 3'000'000;
constexpr std::uint64_t kScaleMaxFrames = 200'000;
constexpr std::uint64_t kScaleMinFrames = 2'000;

// The floor of 2 keeps a tiny scale from giving an empty run: 2,000 frames at scale 0.0001 round
// to 0 and become 2, while 100,000 at 0.01 become 1,000.
std::uint64_t scaled(std::uint64_t frames, double scale) {
  return std::max<std::uint64_t>(2, static_cast<std::uint64_t>(std::round(double(frames) * scale)));
}

// Joins distinct errors with "; ". The test is for a substring, so a message contained in the text
// so far is not added again, and an error repeated in every run shows once.
void addError(std::string& errors, const std::string& error) {
  if (error.empty() || errors.find(error) != std::string::npos) return;
  errors += (errors.empty() ? "" : "; ") + error;
}

// Makes a single folder name, since a slash would nest folders: "vs/1KiB/8c/batch" becomes
// "vs-1KiB-8c-batch".
std::string slug(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// Dumps can take gigabytes over the runs of a scenario.
void removeDumps(const fs::path& dir) {
  // With an error code the removal reports failure here instead of throwing. The code is ignored,
  // so a failed cleanup doesn't end the benchmark, and a folder without dumps is no error.
  std::error_code ec;
  fs::remove_all(dir / "dumps", ec);
}

VersusRow runVersus(const Programs& programs, const fs::path& workDir, const VersusScenario& s,
                    double scale) {
  VersusRow row;
  row.name = s.name;
  row.clients = s.clients;
  row.bodyBytes = s.bodyBytes;
  row.rate = s.rate;
  row.simBatch = s.simBatch;
  // A single phase, so the one result of each run is read with front() below.
  const std::vector<Phase> phases = {{s.rate, scaled(s.frames, scale)}};
  Setup setup{s.bodyBytes, s.clients, false};
  setup.simBatch = s.simBatch;
  // Interrupts are checked between pairs only, so both programs always have the same number of
  // runs in the row.
  for (std::size_t pair = 0; pair < kVersusRuns && !interrupted(); ++pair) {
    for (int k = 0; k < 2; ++k) {
      // The relay first in the even pairs, ncat first in the odd ones.
      const bool relay = (pair % 2 == 0) == (k == 0);
      const fs::path dir = workDir / fmt::format("{}-{}", pair, relay ? "relay" : "ncat");
      fs::create_directories(dir);
      const PhaseResult r = relay ? runRelay(programs, dir, setup, phases, nullptr).front()
                                  : runPeer(programs, dir, setup, phases).front();
      // Done after each run, before the next one starts, so dumps don't pile up over the ten runs.
      removeDumps(dir);
      (relay ? row.relay : row.ncat).add(r.delivery, r.cpuSecondsPerMFrame, r.rssMiB);
      if (!r.error.empty()) addError(row.error, (relay ? "relay: " : "ncat: ") + r.error);
    }
  }
  return row;
}

// Takes one relay through all phases in a single call, then splits the results by position: the
// first is the paced run, the others go into the full-speed statistics. `idle` is handed on to the
// relay run and may be null.
ScaleRow runScale(const Programs& programs, const fs::path& workDir, const ScaleScenario& s,
                  double scale, std::optional<Idle>* idle) {
  ScaleRow row;
  row.name = s.name;
  row.clients = s.clients;
  row.bodyBytes = kScaleBody;
  row.pacedRate = kScaleRate;
  // 64 clients get 3,000,000 / 64 = 46,875 frames and 1,000 get 3,000, while 1 and 8 clients are
  // both cut to 200,000. The scale is applied after these limits, so a small one can go below the
  // minimum.
  const std::uint64_t full = std::clamp<std::uint64_t>(
      kScaleClientFrames / std::uint64_t(s.clients), kScaleMinFrames, kScaleMaxFrames);
  // 2,000 frames/s for 3 s is 6,000 frames at scale 1. This phase must stay first, as the results
  // are told apart by their index.
  std::vector<Phase> phases = {
      {kScaleRate, scaled(static_cast<std::uint64_t>(kScaleRate * kScaleSeconds), scale)}};
  for (std::size_t k = 0; k < kScaleFullRuns; ++k) phases.push_back({0, scaled(full, scale)});
  const fs::path dir = workDir / "relay";
  fs::create_directories(dir);
  const std::vector<PhaseResult> results =
      runRelay(programs, dir, {kScaleBody, s.clients, false}, phases, idle);
  removeDumps(dir);
  row.paced = results.front().delivery;
  row.pacedCpu = results.front().cpuSecondsPerMFrame;
  for (std::size_t k = 1; k < results.size(); ++k) {
    row.full.add(results[k].delivery, results[k].cpuSecondsPerMFrame, results[k].rssMiB);
  }
  for (const PhaseResult& r : results) {
    // The highest peak of all phases, the paced one included. It stays empty if no phase has a
    // figure.
    if (r.rssMiB) row.rssMiB = std::max(row.rssMiB.value_or(0), *r.rssMiB);
    addError(row.error, r.error);
  }
  return row;
}

// The text repeats the client count, batch size and dump setting of the scenarios, so it has to
// change along with them.
void printVersusLegend() {
  std::printf(
      "\nvs/...: the relay and ncat --broker in turns, a program of their own for each run, "
      "the order swapped\nfrom pair to pair; 8 clients, dump on (relay). batch: the simulator "
      "writes up to 64 frames per send\ncall (--batch 64); frame: one frame per call. fps_relay, "
      "fps_ncat: median fps/cl of the runs, with the\nlowest and highest; ratio = fps_relay / "
      "fps_ncat; cpu_r, cpu_n: CPU seconds per million frames of\nthe relay and of the broker "
      "(median, lowest..highest); RSS: the relay's highest peak MiB of the runs\nr_p50, r_p99, "
      "n_p50, n_p99: median of the runs' p50 and p99 (send stamp to client receipt, us), p99\n"
      "lowest..highest; r_max, n_max: the longest of all runs\n");
}

// The body size, rate and frame limits in this text are written out by hand and must match the
// constants at the top.
void printScaleLegend(const std::optional<Idle>& idle, int idleClients) {
  std::printf(
      "\nscale/...: one relay, 256 B bodies, dump on, N clients (up to 16 read by a thread each, "
      "more by two\nepoll threads); a run at 2,000 frames/s, then full-speed runs of about "
      "3,000,000 client-frames\n(200,000 frames at most, 2,000 at least). fps/cl: median of the "
      "full-speed runs (lowest..highest);\ncpu/Mfr: relay CPU seconds per million frames at full "
      "speed; cpu/Mcf: the same per million\nclient-frames (frames x clients); rate, p50us .. "
      "max_us: the run at 2,000 frames/s, latencies pooled\nover every client; cpuMcf: its relay "
      "CPU seconds per million client-frames; RSS: relay peak MiB\n");
  if (idle) {
    std::printf(
        "idle: %.2f s of relay CPU in %.1f s with the radar linked and %d clients connected, no "
        "frames\n",
        idle->cpuSeconds, idle->seconds, idleClients);
  }
}

}  // namespace

// The rate also picks the table: 0 goes to the throughput table, anything above to the latency
// table. At 10,000 frames/s, 30,000 frames last 3 s and 20,000 last 2 s.
std::vector<VersusScenario> versusScenarios() {
  // Full speed: about a second of frames a run; a fixed rate: a few seconds.
  return {{"vs/1KiB/8c/batch", 1024, 8, 0, 100'000, 64},
          {"vs/1KiB/8c/frame", 1024, 8, 0, 100'000, 1},
          {"vs/1KiB/8c/p99", 1024, 8, 10'000, 30'000, 1},
          {"vs/16KiB/8c/p99", 16384, 8, 10'000, 20'000, 1}};
}

std::vector<ScaleScenario> scaleScenarios() {
  return {{"scale/1c", 1},
          {"scale/8c", 8},
          {"scale/64c", 64},
          {"scale/512c", 512},
          {"scale/1000c", 1000}};
}

std::vector<VersusRow> runVersusRows(const Programs& programs, const fs::path& workDir,
                                     const std::vector<VersusScenario>& scenarios, double scale,
                                     bool afterTable) {
  std::vector<VersusRow> rows;
  // Two tables: the full-speed scenarios, then those at a fixed rate.
  for (const bool paced : {false, true}) {
    // The header waits for the first scenario of its kind, so a selection with only one kind
    // prints no empty table.
    bool header = false;
    for (const VersusScenario& s : scenarios) {
      if ((s.rate > 0) != paced || interrupted()) continue;
      if (!header) {
        std::printf("%s%s", afterTable || !rows.empty() ? "\n" : "",
                    paced ? versusLatencyHeader().c_str() : versusTableHeader().c_str());
        header = true;
      }
      // Pushes the header out before the progress line, which goes to another stream, so the two
      // keep their order on a shared terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
      VersusRow row = runVersus(programs, workDir / slug(s.name), s, scale);
      std::printf("%s", paced ? versusLatencyLine(row).c_str() : versusTableLine(row).c_str());
      std::fflush(stdout);
      rows.push_back(std::move(row));
    }
  }
  if (!rows.empty() && !interrupted()) printVersusLegend();
  return rows;
}

std::vector<ScaleRow> runScaleRows(const Programs& programs, const fs::path& workDir,
                                   const std::vector<ScaleScenario>& scenarios, double scale,
                                   bool afterTable) {
  std::vector<ScaleRow> rows;
  // An empty list must end here, because the search for the most clients below dereferences its
  // result.
  if (scenarios.empty() || interrupted()) return rows;
  std::printf("%s%s", afterTable ? "\n" : "", scaleTableHeader().c_str());
  std::fflush(stdout);
  // Idle CPU is taken with the most clients.
  const int idleClients =
      std::max_element(scenarios.begin(), scenarios.end(), [](const auto& a, const auto& b) {
        return a.clients < b.clients;
      })->clients;
  // Outlives the loop because the legend prints it at the end. Only a scenario with the largest
  // client count gets a pointer to it; the others pass null.
  std::optional<Idle> idle;
  for (const ScaleScenario& s : scenarios) {
    if (interrupted()) return rows;
    std::fprintf(stderr, "orlim-bench: %s\n", s.name.c_str());
    ScaleRow row = runScale(programs, workDir / slug(s.name), s, scale,
                            s.clients == idleClients ? &idle : nullptr);
    std::printf("%s", scaleTableLine(row).c_str());
    std::fflush(stdout);
    rows.push_back(std::move(row));
  }
  if (!interrupted()) printScaleLegend(idle, idleClients);
  return rows;
}

}  // namespace orlim::bench
