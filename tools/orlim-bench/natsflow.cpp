// Both flows start a nats-server with JetStream and a relay that publishes to
// its stream BENCH. Frames the relay takes before its NATS connection is up
// are dropped by design, so each run first sends single frames until one has
// made the whole way, and only then runs its measured phase.

#include "natsflow.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "../orlim-sim/stamp.h"
#include "child.h"
#include "clients.h"
#include "metricscost.h"
#include "relayconfig.h"
#include "scraper.h"
#include "testkit/ports.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;
using kit::freePort;
using tools::Child;
using tools::interrupted;
using tools::loopback;
using tools::startChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Handed to connectClient in both flows, as the limit on getting the measuring client connected.
constexpr auto kStartTimeout = 30s;
// A try waits up to 1 s for its frame, so 30 tries give the NATS connection roughly half a minute
// to come up, plus the time the simulator takes to exit.
constexpr int kWarmUpTries = 30;
// Once the radar's last frame is relayed, how long the acknowledgements may
// take to stop changing.
constexpr auto kDrainTimeout = 30s;
constexpr auto kDrainPoll = 10ms;

// The NATS output's counters, from one scrape of the metrics endpoint.
struct NatsCounters {
  // Running totals that include the warm-up frames, so a measured phase is the difference between
  // two scrapes.
  std::uint64_t published = 0, acknowledged = 0, failed = 0, dropped = 0;
};

// Returns nothing, with `error` set, when the scrape fails. A counter absent from the body stays 0
// and is not an error.
std::optional<NatsCounters> scrapeNatsCounters(int port, std::string& error) {
  std::string body;
  bool refused = false;
  error = scrapeMetrics(port, {}, refused, &body);
  if (!error.empty()) return std::nullopt;
  NatsCounters c;
  std::istringstream lines(body);
  std::string name;
  double value = 0;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // Keeps lines of the form "name number". A "# HELP" or "# TYPE" line drops out here because
    // its second word does not parse as a number.
    if (!(words >> name >> value)) continue;
    const auto n = static_cast<std::uint64_t>(value);
    if (name == "orlim_nats_published_frames_total") c.published = n;
    if (name == "orlim_nats_acknowledged_frames_total") c.acknowledged = n;
    if (name == "orlim_nats_failed_frames_total") c.failed = n;
    if (name == "orlim_nats_dropped_frames_total") c.dropped = n;
  }
  return c;
}

// Sends one frame at a time until one reaches `receiver`; `extra`, when
// given, must hold as well (say, the stream's acknowledgement).
bool warmUp(const Programs& programs, int radarPort, std::size_t bodyBytes, Client& receiver,
            const std::function<bool()>& extra, const fs::path& log, std::string& error) {
  // One frame at rate 0, which means without pacing.
  const Setup setup{bodyBytes, 1};
  const Phase one{0, 1};
  for (int i = 0; i < kWarmUpTries && !interrupted(); ++i) {
    // The reception is set up before the simulator starts and gives up after one second, so a
    // frame the relay dropped costs a single try.
    Reception reception({&receiver}, 1, Clock::now() + 1s);
    auto sim =
        startChild(programs.sim, simArgs("--listen", loopback(radarPort), setup, one), log, error);
    if (!sim) return false;
    std::vector<Received> got = reception.wait();
    // The next simulator, of a further try or of the measured phase, listens on the same radar
    // port, so this one gets up to 10 s to exit first.
    sim->waitExit(10s);
    // `extra` is asked only once the frame has arrived intact, so its own polling does not slow
    // down tries that failed anyway.
    if (got.front().frames == 1 && got.front().error.empty() && (!extra || extra())) return true;
  }
  error = "no frame made the whole way through NATS in " + std::to_string(kWarmUpTries) + " tries";
  return false;
}

// What one run needs alive. Members are destroyed in reverse order, so the relay's handle goes
// before that of the server it publishes to.
struct Stack {
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> relay;
  tools::RelayConfig config;
};

// The server comes first because its URL goes into the relay's configuration. On failure `stack`
// may be partly filled; the caller's Stack still owns what was started.
bool startStack(const Programs& programs, const fs::path& workDir, bool metrics, Stack& stack,
                std::string& error) {
  std::string url;
  stack.server = startNatsServer(workDir, url, error);
  if (!stack.server) return false;
  stack.config = {freePort(), freePort(), freePort(), freePort(), workDir / "dumps", 50};
  stack.config.natsUrl = url;
  stack.config.natsStream = "BENCH";
  // Only the JetStream flow reads counters, so the tap flow runs its relay without the endpoint.
  if (metrics) stack.config.metricsPort = freePort();
  stack.relay = startRelay(programs, workDir, stack.config, error);
  return stack.relay != nullptr;
}

// Measures latency over the whole way: simulator, relay, NATS server, orlim-tap, client. Failures
// end the run early with the reason in `row.error`.
void runTap(const Programs& programs, const fs::path& workDir, const Phase& phase,
            NatsFlowRow& row) {
  Stack stack;
  if (!startStack(programs, workDir, false, stack, row.error)) return;
  const int tapPort = freePort();
  auto tap = startChild(programs.proxy.parent_path() / "orlim-tap",
                        {"-nats", stack.config.natsUrl, "-listen", loopback(tapPort)},
                        workDir / "tap.log", row.error);
  if (!tap) return;
  auto client = connectClient(tapPort, row.bodyBytes, kStartTimeout, row.error);
  if (!client) return;
  // No extra condition is needed: this client hangs on the tap, so a frame reaching it has already
  // passed through NATS.
  if (!warmUp(programs, stack.config.radarPort, row.bodyBytes, *client, {}, workDir / "warm-up.log",
              row.error)) {
    row.error = withTail(row.error, *tap);
    return;
  }
  const Setup setup{row.bodyBytes, 1};
  std::vector<Received> received =
      runPhase(programs, simArgs("--listen", loopback(stack.config.radarPort), setup, phase),
               workDir / "sim.log", {client.get()}, phase, row.error);
  row.tap = summarize(received, phase.frames, row.bodyBytes, row.error);
}

// Polls the counters until every frame handed to the library is acknowledged
// or failed and nothing has changed for a while; `lastAckNs` is when the
// acknowledged count last grew.
std::optional<NatsCounters> drain(int metricsPort, std::uint64_t& lastAckNs, std::string& error) {
  std::optional<NatsCounters> last;
  auto quietSince = Clock::now();
  const auto deadline = Clock::now() + kDrainTimeout;
  while (Clock::now() < deadline && !interrupted()) {
    std::optional<NatsCounters> now = scrapeNatsCounters(metricsPort, error);
    if (!now) return std::nullopt;
    // Failures do not move `lastAckNs`, since the rate is computed from acknowledged frames alone.
    // The first scrape always sets it, so if everything was acknowledged by then, it is the time
    // of that scrape.
    if (!last || now->acknowledged != last->acknowledged) lastAckNs = sim::monotonicNanos();
    if (!last || now->acknowledged + now->failed != last->acknowledged + last->failed) {
      quietSince = Clock::now();
    }
    last = now;
    // With 500 published, 498 acknowledged and 2 failed, the sum is reached. The 200 ms of quiet
    // are asked for as well, because the sum can also match for a moment while the relay still has
    // frames to publish.
    if (now->acknowledged + now->failed >= now->published && Clock::now() - quietSince > 200ms) {
      return last;
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
  error = "the acknowledgements did not settle";
  return std::nullopt;
}

// Measures how fast the stream acknowledges. The client listens on the relay's own broadcast port
// and supplies the time of the first frame; the acknowledgements come from the relay's counters.
void runJetStream(const Programs& programs, const fs::path& workDir, const Phase& phase,
                  NatsFlowRow& row) {
  Stack stack;
  if (!startStack(programs, workDir, true, stack, row.error)) return;
  auto client = connectClient(stack.config.bcastPort, row.bodyBytes, kStartTimeout, row.error);
  if (!client) return;
  const int metricsPort = stack.config.metricsPort;
  // Scrapes up to 100 times, 10 ms apart, so about a second or more. The total counts from the
  // relay's start, so an acknowledgement of an earlier try's frame also satisfies it.
  const auto acknowledgedOne = [&] {
    std::string ignored;
    for (int i = 0; i < 100; ++i) {
      auto c = scrapeNatsCounters(metricsPort, ignored);
      if (c && c->acknowledged > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // A frame on the broadcast port says nothing about NATS, hence the acknowledgement as extra
  // condition.
  if (!warmUp(programs, stack.config.radarPort, row.bodyBytes, *client, acknowledgedOne,
              workDir / "warm-up.log", row.error)) {
    row.error = withTail(row.error, *stack.relay);
    return;
  }
  // Baseline taken after the warm-up, to be subtracted from the totals after the drain.
  const std::optional<NatsCounters> before = scrapeNatsCounters(metricsPort, row.error);
  if (!before) return;
  const Setup setup{row.bodyBytes, 1};
  std::vector<Received> received =
      runPhase(programs, simArgs("--listen", loopback(stack.config.radarPort), setup, phase),
               workDir / "sim.log", {client.get()}, phase, row.error);
  // The summary itself is not kept; the call is there for the error checked next.
  summarize(received, phase.frames, row.bodyBytes, row.error);
  if (!row.error.empty()) return;
  std::uint64_t lastAckNs = 0;
  const std::optional<NatsCounters> after = drain(metricsPort, lastAckNs, row.error);
  if (!after) return;
  row.published = after->published - before->published;
  row.acknowledged = after->acknowledged - before->acknowledged;
  row.dropped = after->dropped - before->dropped;
  const std::uint64_t firstNs = received.front().firstNs;
  // The difference is unsigned and a divisor, so the rate stays unset unless the last
  // acknowledgement is later than the first frame. For example, 200,000 frames acknowledged over
  // 2.5e9 ns give 80,000 per second.
  if (lastAckNs > firstNs) {
    const double seconds = double(lastAckNs - firstNs) / 1e9;
    row.acknowledgedPerSecond = double(row.acknowledged) / seconds;
  }
  // The figures above stay in the row beside this error.
  if (after->failed > before->failed) {
    row.error = fmt::format("{} publishes failed", after->failed - before->failed);
  }
}

}  // namespace

// The tap scenario's 5000 frames at 1000 per second last five seconds; rate 0 is full speed.
std::vector<NatsFlowScenario> natsFlowScenarios() {
  // The tap's latency at a rate NATS carries without a drop; the stream's
  // rate with the radar as fast as it goes, about two seconds of frames.
  return {{"nats/tap/1KiB", NatsFlow::Tap, 1024, 1000, 5000},
          {"nats/jetstream/1KiB", NatsFlow::JetStream, 1024, 0, 200'000}};
}

NatsFlowRow runNatsFlow(const Programs& programs, const fs::path& workDir,
                        const NatsFlowScenario& scenario, double scale) {
  NatsFlowRow row;
  row.name = scenario.name;
  row.flow = scenario.flow;
  row.bodyBytes = scenario.bodyBytes;
  row.rate = scenario.rate;
  // Scale 0.01 turns 5000 frames into 50; scale 0.0002 would give 1, which is raised to 2.
  row.frames = std::max<std::uint64_t>(
      2, static_cast<std::uint64_t>(std::round(double(scenario.frames) * scale)));
  fs::create_directories(workDir);
  const Phase phase{scenario.rate, row.frames};
  if (scenario.flow == NatsFlow::Tap) {
    runTap(programs, workDir, phase, row);
  } else {
    runJetStream(programs, workDir, phase, row);
  }
  return row;
}

// The column widths must match those in natsFlowTableLine.
std::string natsFlowTableHeader() {
  return fmt::format("{:<20} {:>6} {:>8} {:>7} {:>7} {:>8} {:>9} {:>9} {:>8}\n", "scenario", "rate",
                     "frames", "p50us", "p99us", "max_us", "acked/s", "acked", "dropped");
}

std::string natsFlowTableLine(const NatsFlowRow& r) {
  // The tap flow never fills the acknowledgement and drop counts, so its cells show a dash rather
  // than a number.
  const bool jetStream = r.flow == NatsFlow::JetStream;
  std::string line = fmt::format("{:<20} {:>6} {:>8} {:>7} {:>7} {:>8} {:>9} {:>9} {:>8}", r.name,
                                 r.rate > 0 ? fmt::format("{:.0f}", r.rate) : "max", r.frames,
                                 cell(r.tap.p50Us, 0), cell(r.tap.p99Us, 0), cell(r.tap.maxUs, 0),
                                 cell(r.acknowledgedPerSecond, 0),
                                 jetStream ? std::to_string(r.acknowledged) : std::string("-"),
                                 jetStream ? std::to_string(r.dropped) : std::string("-"));
  if (!r.error.empty()) line += "  ! " + r.error;
  return line + "\n";
}

// The latencies keep one decimal here, where the table rounds them to whole microseconds. The
// error text appears only in the table line.
std::string jsonObject(const NatsFlowRow& r) {
  return fmt::format(
      "{{\"name\": {}, \"body_bytes\": {}, \"rate\": {}, \"frames\": {}, \"p50_us\": {}, "
      "\"p99_us\": {}, \"max_us\": {}, \"acknowledged_per_s\": {}, \"published\": {}, "
      "\"acknowledged\": {}, \"dropped\": {}}}",
      json::quoted(r.name), r.bodyBytes, r.rate > 0 ? jsonNumber(r.rate, 0) : "\"max\"", r.frames,
      jsonNumber(r.tap.p50Us, 1), jsonNumber(r.tap.p99Us, 1), jsonNumber(r.tap.maxUs, 1),
      jsonNumber(r.acknowledgedPerSecond, 0), r.published, r.acknowledged, r.dropped);
}

}  // namespace orlim::bench
