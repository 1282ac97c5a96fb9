#pragma once
// The cost of an optional feature at work, the metrics endpoint, the dump
// files' index or the NATS output. For the metrics endpoint: the relay's rate and CPU without the
// `metrics` key and with it, while a scraper asks for "/metrics" every
// second. The components count in both (their counters are always there);
// what the endpoint adds is the rendering at each scrape. Runs without and
// with the endpoint alternate in pairs, each pair in the other order than the
// one before, so that a drift of the machine's speed hits both alike. The
// index is compared the same way, without and with `dump.index: true`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "metricsreport.h"
#include "runs.h"

namespace orlim::bench {

// What a comparison turns on in its "on" runs.
enum class CostOf {
  Metrics,  // the `metrics` key, with a scrape every second
  Index,    // `dump.index: true`
  Nats,     // `nats.url` and `nats.stream`, a nats-server with JetStream on loopback
};

struct MetricsScenario {
  std::string name;
  std::size_t bodyBytes = 0;
  int clients = 1;
  std::uint64_t frames = 0;  // of a full-speed phase, before the scale
  CostOf costOf = CostOf::Metrics;
};

// A nats-server with JetStream on a free loopback port, its store and log in
// `workDir`; `url` set to reach it. Nothing, with `error` set, when it does not start.
std::unique_ptr<tools::Child> startNatsServer(const std::filesystem::path& workDir,
                                              std::string& url, std::string& error);

// Every scenario of the comparison, in the order they run.
std::vector<MetricsScenario> metricsScenarios();

// Runs one scenario (every run with a relay of its own, whose files go into a
// folder of `workDir`): a row at 10,000 frames/s, then one at full speed.
std::vector<MetricsRow> runMetricsCost(const Programs& programs,
                                       const std::filesystem::path& workDir,
                                       const MetricsScenario& scenario, double scale);

}  // namespace orlim::bench
