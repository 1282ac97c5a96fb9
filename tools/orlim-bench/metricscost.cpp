#include "metricscost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "child.h"
#include "testkit/ports.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;
using tools::interrupted;

// Full speed swings from one run to the next on a shared machine by more than
// the difference looked for: only the medians of several pairs say anything.
constexpr std::size_t kPairs = 5;
constexpr double kModerateRate = 10000;  // frames per second
constexpr std::uint64_t kModerateFrames = 10000;

// The runs of one kind (without or with the endpoint) at one rate.
struct Runs {
  std::vector<std::optional<double>> framesPerSecond;
  std::vector<std::optional<double>> cpuSecondsPerMFrame;
};

void addError(std::string& errors, const std::string& error) {
  if (error.empty() || errors.find(error) != std::string::npos) return;
  errors += (errors.empty() ? "" : "; ") + error;
}

}  // namespace

std::unique_ptr<tools::Child> startNatsServer(const fs::path& workDir, std::string& url,
                                              std::string& error) {
  const int port = kit::freePort();
  const fs::path store = workDir / "nats-store";
  fs::create_directories(store);
  auto server = tools::startChild(
      fs::exists("/usr/sbin/nats-server") ? "/usr/sbin/nats-server" : "/usr/bin/nats-server",
      {"-a", "127.0.0.1", "-p", std::to_string(port), "-js", "-sd", store.string()},
      workDir / "nats-server.log", error);
  if (!server) return nullptr;
  if (!server->waitForOutput("Server is ready", std::chrono::seconds(30))) {
    error = "nats-server did not start: " + server->outputTail();
    return nullptr;
  }
  url = "nats://127.0.0.1:" + std::to_string(port);
  return server;
}

std::vector<MetricsScenario> metricsScenarios() {
  // 64 B bodies for the highest frame rate, where a cost per frame shows most;
  // 1 KiB to 8 clients as in the main table's target scenario. About two
  // seconds of frames each.
  // The index the same: one more write per batch of the recorder.
  return {{"metrics/64B/1c", 64, 1, 700'000},
          {"metrics/1KiB/8c", 1024, 8, 300'000},
          {"index/64B/1c", 64, 1, 700'000, CostOf::Index},
          {"index/1KiB/8c", 1024, 8, 300'000, CostOf::Index},
          {"nats/64B/1c", 64, 1, 700'000, CostOf::Nats},
          {"nats/1KiB/8c", 1024, 8, 300'000, CostOf::Nats}};
}

std::vector<MetricsRow> runMetricsCost(const Programs& programs, const fs::path& workDir,
                                       const MetricsScenario& scenario, double scale) {
  const auto scaled = [&](std::uint64_t frames) {
    return std::max<std::uint64_t>(2,
                                   static_cast<std::uint64_t>(std::round(double(frames) * scale)));
  };
  const std::vector<Phase> phases = {{kModerateRate, scaled(kModerateFrames)},
                                     {0, scaled(scenario.frames)}};
  std::vector<MetricsRow> rows(phases.size());
  std::vector<std::array<Runs, 2>> runs(phases.size());  // [off, on] per row
  std::vector<std::vector<double>> pairRatios(phases.size());
  std::vector<std::optional<double>> scrapeCosts;
  // One server for the whole scenario, its stream growing from run to run.
  std::unique_ptr<tools::Child> natsServer;
  std::string natsUrl;
  if (scenario.costOf == CostOf::Nats) {
    std::string error;
    natsServer = startNatsServer(workDir, natsUrl, error);
    if (!natsServer) {
      std::vector<MetricsRow> failed(phases.size());
      for (std::size_t i = 0; i < phases.size(); ++i) {
        failed[i].name = scenario.name;
        failed[i].error = error;
      }
      return failed;
    }
  }
  for (std::size_t i = 0; i < phases.size(); ++i) {
    rows[i].name = scenario.name;
    rows[i].clients = scenario.clients;
    rows[i].bodyBytes = scenario.bodyBytes;
    rows[i].rate = phases[i].rate;
  }

  for (std::size_t pair = 0; pair < kPairs && !interrupted(); ++pair) {
    std::array<std::vector<PhaseResult>, 2> results;  // [off, on]
    for (int k = 0; k < 2; ++k) {
      // Off first in the even pairs, on first in the odd ones.
      const bool on = (pair % 2 == 0) == (k == 1);
      const fs::path dir = workDir / fmt::format("{}-{}", pair, on ? "on" : "off");
      fs::create_directories(dir);
      const bool metrics = on && scenario.costOf == CostOf::Metrics;
      const bool index = on && scenario.costOf == CostOf::Index;
      const bool nats = on && scenario.costOf == CostOf::Nats;
      const Setup setup{scenario.bodyBytes,
                        scenario.clients,
                        false,
                        metrics,
                        index,
                        nats ? natsUrl : std::string()};
      results[on] = runRelay(programs, dir, setup, phases, nullptr);
      std::error_code ec;
      fs::remove_all(dir / "dumps", ec);
    }
    if (scenario.costOf == CostOf::Metrics) scrapeCosts.push_back(results[1].back().cpuMsPerScrape);
    for (std::size_t i = 0; i < phases.size(); ++i) {
      MetricsRow& row = rows[i];
      row.pairs = pair + 1;
      for (int on = 0; on < 2; ++on) {
        const PhaseResult& r = results[on][i];
        runs[i][on].framesPerSecond.push_back(r.delivery.framesPerSecond);
        runs[i][on].cpuSecondsPerMFrame.push_back(r.cpuSecondsPerMFrame);
        if (on) row.scrapes += r.scrapes;
        if (!r.error.empty()) addError(row.error, (on ? "on: " : "off: ") + r.error);
      }
      const auto& off = results[0][i].delivery.framesPerSecond;
      const auto& with = results[1][i].delivery.framesPerSecond;
      if (off && with && *off > 0) pairRatios[i].push_back(*with / *off);
    }
  }

  for (std::size_t i = 0; i < phases.size(); ++i) {
    MetricsRow& row = rows[i];
    row.offFramesPerSecond = median(runs[i][0].framesPerSecond);
    row.onFramesPerSecond = median(runs[i][1].framesPerSecond);
    row.offRuns = runs[i][0].framesPerSecond;
    row.onRuns = runs[i][1].framesPerSecond;
    row.offRunsCpu = runs[i][0].cpuSecondsPerMFrame;
    row.onRunsCpu = runs[i][1].cpuSecondsPerMFrame;
    row.offCpuSecondsPerMFrame = median(runs[i][0].cpuSecondsPerMFrame);
    row.onCpuSecondsPerMFrame = median(runs[i][1].cpuSecondsPerMFrame);
    row.cpuMsPerScrape = median(scrapeCosts);
    const auto [low, high] = std::minmax_element(pairRatios[i].begin(), pairRatios[i].end());
    if (low != pairRatios[i].end()) {
      row.pairRatioMin = *low;
      row.pairRatioMax = *high;
    }
  }
  return rows;
}

}  // namespace orlim::bench
