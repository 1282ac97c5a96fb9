#include "slow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "base/net.h"
#include "child.h"
#include "clients.h"
#include "relayconfig.h"
#include "testkit/ports.h"

namespace orlim::bench {
namespace {

using kit::freePort;
using tools::Child;
using tools::interrupted;
using tools::loopback;
using tools::startChild;
using namespace std::chrono_literals;

constexpr int kOthers = 10;
constexpr std::size_t kBodyBytes = 1024;
constexpr auto kStartTimeout = 30s;
const std::string kConnected = "Connected to broadcast server from";

// At least a second of frames: the laggard is to be dropped while they flow.
std::uint64_t phaseFrames(const SlowScenario& s, double scale) {
  const double atLeast = s.rate > 0 ? s.rate : 100'000;
  return static_cast<std::uint64_t>(std::max(std::round(double(s.frames) * scale), atLeast));
}

std::string keysText(const SlowScenario& s) {
  std::string keys;
  if (!s.sendTimeout.empty()) keys += "sendTimeout " + s.sendTimeout;
  if (!s.maxBacklog.empty()) keys += (keys.empty() ? "" : ", ") + ("maxBacklog " + s.maxBacklog);
  return keys.empty() ? "none" : keys;
}

// What is wrong with how the laggard went, if anything.
std::string lagFault(const SlowScenario& s, const LagWatch& watch) {
  if (!watch.started) return "no frame reached the lagging client";
  if (s.sendTimeout.empty()) return {};
  if (watch.end == "left") {
    return fmt::format("the lagging client was not dropped in {} s",
                       std::chrono::duration<double>(s.stay).count());
  }
  return {};
}

class SlowRun {
 public:
  SlowRun(const Programs& programs, const std::filesystem::path& workDir, const SlowScenario& s,
          double scale)
      : programs_(programs),
        dir_(workDir),
        s_(s),
        phase_{s.rate, phaseFrames(s, scale)},
        config_{freePort(), freePort(), freePort(), freePort(), workDir / "dumps", 50} {
    config_.sendTimeout = s.sendTimeout;
    config_.maxBacklog = s.maxBacklog;
  }

  SlowRow run() {
    SlowRow row;
    row.name = s_.name;
    row.keys = keysText(s_);
    row.clients = kOthers;
    row.bodyBytes = kBodyBytes;
    row.rate = s_.rate;
    std::string error;
    std::vector<LagRun> runs;
    if (start(error)) {
      for (std::size_t k = 0; k < s_.runs && error.empty() && !interrupted(); ++k) {
        LagRun run;
        if (!runOnce(k, run, error)) break;
        runs.push_back(std::move(run));
      }
    }
    row.runs = runs.size();
    addRuns(runs, row);
    if (relay_) {
      if (const auto rss = tools::peakRssKiB(relay_->pid())) row.rssMiB = double(*rss) / 1024.0;
      const bool wrapped = !programs_.proxyWrapper.empty();
      if (auto status = relay_->stop(10s);
          error.empty() && (!status || (*status != 0 && !wrapped))) {
        error = withTail(status ? fmt::format("the relay ended with status {}", *status)
                                : std::string("the relay did not stop on SIGTERM"),
                         *relay_);
      }
    }
    row.error = error;
    return row;
  }

 private:
  // The relay and the clients that read at full speed.
  bool start(std::string& error) {
    relay_ = startRelay(programs_, dir_, config_, error);
    if (!relay_) return false;
    if (!connectClients(config_.bcastPort, kOthers, kBodyBytes, others_, error) ||
        !relay_->waitForOutput(kConnected, kStartTimeout, kOthers)) {
      error =
          withTail(error.empty() ? "the broadcast clients were not registered" : error, *relay_);
      return false;
    }
    return true;
  }

  std::vector<Received> sendFrames(const std::string& log, std::string& error) {
    return runPhase(
        programs_,
        simArgs("--listen", loopback(config_.radarPort), {kBodyBytes, kOthers, false}, phase_),
        dir_ / log, pointers(others_), phase_, error);
  }

  // The reference phase, then the laggard's. False with `error` set when the
  // run could not be measured.
  bool runOnce(std::size_t k, LagRun& run, std::string& error) {
    std::vector<Received> got;
    std::vector<Sample> alone, with;
    {
      ProgressLog progress(pointers(others_));
      got = sendFrames(fmt::format("sim-{}-alone.log", k), error);
      alone = progress.stop();
    }
    run.reference = summarize(got, phase_.frames, kBodyBytes, error);
    if (!error.empty()) return false;

    net::Result<net::Socket> socket = net::connectTcp(loopback(config_.bcastPort));
    if (!socket) {
      error = "the lagging client cannot connect: " +
              (socket.error.empty() ? net::errorText(socket.err) : socket.error);
      return false;
    }
    if (!relay_->waitForOutput(kConnected, kStartTimeout, kOthers + static_cast<int>(k) + 1)) {
      error = withTail("the lagging client was not registered", *relay_);
      return false;
    }
    {
      Laggard laggard(std::move(socket.value), s_.lag, *relay_, s_.stay);
      ProgressLog progress(pointers(others_));
      got = sendFrames(fmt::format("sim-{}-lagging.log", k), error);
      with = progress.stop();
      run.watch = laggard.wait();
    }
    for (const Received& r : got) run.lost += phase_.frames - std::min(r.frames, phase_.frames);
    run.others = summarize(got, phase_.frames, kBodyBytes, error);
    run.lag = lagRates(alone, with, run.watch, std::chrono::nanoseconds(s_.settle).count(),
                       phase_.frames, run.reference.framesPerSecond);
    progress(k, run);
    if (!relay_->running()) {
      error = withTail("the relay ended", *relay_);
      return false;
    }
    if (const std::string fault = lagFault(s_, run.watch); !fault.empty() && error.empty()) {
      error = fault;
    }
    return true;
  }

  // Each run's figures on standard error, for a look at how they vary.
  void progress(std::size_t k, const LagRun& run) const {
    std::fprintf(stderr,
                 "orlim-bench: %s run %zu: alone %s fps/cl, with it %s, lagging %s (%s%% of the "
                 "same stretch alone); %s",
                 s_.name.c_str(), k + 1, cell(run.reference.framesPerSecond, 0).c_str(),
                 cell(run.others.framesPerSecond, 0).c_str(), cell(run.lag.lagging, 0).c_str(),
                 run.lag.share ? fmt::format("{:.1f}", *run.lag.share * 100).c_str() : "-",
                 run.watch.end.empty() ? "no frame reached it" : run.watch.end.c_str());
    if (run.watch.started) std::fprintf(stderr, " after %.3f s", run.watch.seconds());
    std::fprintf(stderr, "\n");
  }

  const Programs& programs_;
  std::filesystem::path dir_;
  const SlowScenario& s_;
  Phase phase_;
  tools::RelayConfig config_;
  std::unique_ptr<Child> relay_;
  std::vector<std::unique_ptr<Client>> others_;  // after the relay: closed first
};

}  // namespace

std::vector<SlowScenario> slowScenarios() {
  // The first laggard is dropped by its send timeout: its backlog may grow
  // past what half a second at full speed brings. The second is the port with
  // a send timeout alone (the default backlog limit, 4 MiB), at full speed and
  // at 10,000 frames/s: the simulator outruns the ten at full speed, and the
  // port paces it to the fastest of them while the laggard's backlog passes
  // the limit. The fourth does take bytes, too slowly. The last port has no
  // limits: it waits for its slowest client, which leaves 3 s after its first
  // frame.
  return {
      {"slow/stalled", Lag::Stalled, "500ms", "1GiB", 0, 200'000, 3, 0ms, 5s},
      {"slow/stalled4M/max", Lag::Stalled, "500ms", "", 0, 200'000, 3, 0ms, 5s},
      {"slow/stalled4M", Lag::Stalled, "500ms", "", 10'000, 20'000, 1, 0ms, 5s},
      {"slow/reader", Lag::Slow, "500ms", "", 10'000, 20'000, 1, 0ms, 5s},
      {"slow/frozen", Lag::Stalled, "", "", 0, 200'000, 1, 1s, 3s},
  };
}

SlowRow runSlow(const Programs& programs, const std::filesystem::path& workDir,
                const SlowScenario& scenario, double scale) {
  return SlowRun(programs, workDir, scenario, scale).run();
}

}  // namespace orlim::bench
