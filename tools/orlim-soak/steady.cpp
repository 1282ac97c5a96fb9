// a. Steady load: eight broadcast clients take the simulator's frames at a
// fixed rate for minutes, with the dump on and rotating. Every frame must
// reach every client and the dump files whole and in order, and the relay's
// memory and descriptors must stay flat.

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "dumpcheck.h"
#include "flatness.h"
#include "receiver.h"
#include "relay.h"
#include "testkit/ports.h"
#include "wait.h"

namespace orlim::soak {

using namespace std::chrono_literals;

namespace {

constexpr int kClients = 8;
constexpr double kRate = 5000;
constexpr std::size_t kBody = 1024;
// A leak shows as growth beyond these over the run.
constexpr long kRssSlackKiB = 2048;
constexpr long kDescriptorSlack = 1;  // a dump file being replaced

std::uint64_t slowest(const std::vector<std::unique_ptr<Receiver>>& clients) {
  std::uint64_t least = UINT64_MAX;
  for (const auto& c : clients) least = std::min(least, c->frames());
  return least;
}

bool anyFailed(const std::vector<std::unique_ptr<Receiver>>& clients) {
  return std::any_of(clients.begin(), clients.end(), [](const auto& c) { return c->failed(); });
}

struct Samples {
  std::vector<long> rssKiB;
  std::vector<long> descriptors;
};

// Samples the relay once a second while the frames flow, until every client
// has them all or something fails. Empty on success, else what went wrong.
std::string sampleWhileFlowing(Relay& relay, tools::Child& sim,
                               const std::vector<std::unique_ptr<Receiver>>& clients,
                               std::uint64_t frames, std::chrono::seconds limit, Samples& samples) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (slowest(clients) < frames) {
    if (anyFailed(clients)) return {};  // the clients' verdicts say why
    if (!relay.running()) return relay.describeEnd("ended");
    if (tools::interrupted()) return "interrupted";
    if (std::chrono::steady_clock::now() >= deadline) {
      return fmt::format(
          "the frames did not all come within {} s (slowest client: {} of {}; "
          "simulator {})",
          limit.count(), slowest(clients), frames, sim.running() ? "running" : "ended");
    }
    const std::uint64_t before = slowest(clients);
    waitUntil([&] { return slowest(clients) >= frames || anyFailed(clients); }, 1s, 50ms);
    if (before == 0) continue;  // the samples cover the flow only
    const auto rss = relay.rssKiB();
    const auto fds = relay.descriptors();
    if (rss) samples.rssKiB.push_back(*rss);
    if (fds) samples.descriptors.push_back(*fds);
  }
  return {};
}

void judgeFlatness(Row& row, const Samples& samples) {
  const auto rss = flatness(
      samples.rssKiB, std::max(kRssSlackKiB, samples.rssKiB.empty() ? 0 : samples.rssKiB[0] / 10));
  const auto fds = flatness(samples.descriptors, kDescriptorSlack);
  if (!rss || !fds) {
    row.fault(fmt::format("too few samples of the relay ({})", samples.rssKiB.size()));
    return;
  }
  row.figure(
      fmt::format("RSS max {:.1f} -> {:.1f} MiB", rss->firstMax / 1024.0, rss->lastMax / 1024.0));
  row.figure(fmt::format("descriptors max {} -> {} (first -> last quarter of {} samples)",
                         fds->firstMax, fds->lastMax, samples.descriptors.size()));
  if (!rss->flat) row.fault("RSS grew");
  if (!fds->flat) row.fault("descriptors grew");
}

}  // namespace

Row steadyLoad(const Context& context) {
  Row row("a", fmt::format("{} clients, {:.0f} frames/s of 1 KiB, dump on, {:.0f} s", kClients,
                           kRate, context.steadySeconds));
  const auto frames = static_cast<std::uint64_t>(kRate * context.steadySeconds);
  std::string error;
  const int radarPort = kit::freePort();
  // The dump rotates every 10 s: files are closed, reopened and appended to
  // all through the run.
  auto relay =
      Relay::start(context.programs.proxy, context.dir, {radarPort, 50, 10'000, {}}, error);
  if (!relay) {
    row.fault(error);
    return row;
  }
  std::vector<std::unique_ptr<Receiver>> clients;
  for (int i = 0; i < kClients; ++i) {
    net::Socket s = connectWhenListening(relay->bcastPort(), 30s, error);
    if (!s) {
      row.fault(relay->describeEnd("took no client: " + error));
      return row;
    }
    clients.push_back(std::make_unique<Receiver>(std::move(s), StreamRule::simulated(kBody), 0));
  }
  if (!relay->waitForLog("Connected to broadcast server from", kClients, 30s)) {
    row.fault(relay->describeEnd("did not register the clients"));
    return row;
  }

  auto sim =
      tools::startChild(context.programs.sim,
                        {"--listen", fmt::format("127.0.0.1:{}", radarPort), "--size",
                         std::to_string(kBody), "--stamp", "--rate", fmt::format("{:.0f}", kRate),
                         "--count", std::to_string(frames), "--summary", "0"},
                        context.dir / "sim.log", error);
  if (!sim) {
    row.fault(error);
    return row;
  }
  Samples samples;
  const auto limit = std::chrono::seconds(static_cast<long>(context.steadySeconds * 1.5) + 60);
  if (auto stall = sampleWhileFlowing(*relay, *sim, clients, frames, limit, samples);
      !stall.empty()) {
    row.fault(stall);
  }
  if (auto status = sim->waitExit(10s); !status || *status != 0) {
    row.fault("the simulator did not end cleanly after its last frame");
  }

  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (auto verdict = clients[i]->verdict(frames); !verdict.empty()) {
      row.fault(fmt::format("client {}: {}", i + 1, verdict));
    } else {
      ++whole;
    }
  }
  row.figure(
      fmt::format("{} frames whole and in order at {} of {} clients", frames, whole, kClients));
  judgeFlatness(row, samples);
  if (auto fault = relay->stopFault(); !fault.empty()) row.fault(fault);
  DumpContent dump;
  if (auto verdict = checkDumps(relay->dumps(), StreamRule::simulated(kBody), 0, frames, dump);
      !verdict.empty()) {
    row.fault("dump: " + verdict);
  } else {
    row.figure(fmt::format("dump: the same {} frames in {} ({:.0f} MB), whole", dump.frames,
                           counted(dump.files, "file"), dump.bytes / 1e6));
  }
  row.passed = row.faults.empty();
  return row;
}

}  // namespace orlim::soak
