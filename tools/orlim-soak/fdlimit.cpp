// d. A descriptor limit: the relay runs with at most 64 open descriptors and
// more clients than that try to connect. While it is out of descriptors, its
// radar link ends and its control client leaves; then every client leaves
// (with a reset, as clients killed with frames unread do). The relay must
// come back by itself: radar link up, new broadcast and control clients
// served, status service answering, process alive.

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "radar.h"
#include "receiver.h"
#include "relay.h"
#include "wait.h"

namespace orlim::soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned long kLimit = 64;
constexpr int kClients = 100;
constexpr double kFrameRate = 200;
constexpr auto kRecovery = 60s;
const NumberedShape kShape{8, 300, 136};

// Empty when a new client of `port` is served frames, whole and in order;
// otherwise why not.
std::string servedClient(int port, const char* who) {
  std::string error;
  net::Socket s = connectWithin(port, 2s, error);
  if (!s) return fmt::format("new {} client: {}", who, error);
  Receiver client(std::move(s), StreamRule::numbered(kShape), std::nullopt);
  const bool came = client.waitFor(5, 5s);
  const auto verdict = client.verdict(std::nullopt);
  if (!verdict.empty()) return fmt::format("new {} client: {}", who, verdict);
  return came ? std::string() : fmt::format("new {} client: no frames", who);
}

}  // namespace

Row descriptorLimit(const Context& context) {
  Row row("d", fmt::format("descriptor limit {}, {} clients, radar and control lost at the limit",
                           kLimit, kClients));
  std::string error;
  FakeRadar radar(kShape, 5);
  if (!radar.listen(error)) {
    row.fault(error);
    return row;
  }
  auto relay = Relay::start(context.programs.proxy, context.dir,
                            {radar.port(), 100, 3'600'000, kLimit}, error);
  if (!relay) {
    row.fault(error);
    return row;
  }
  Feeder feeder(radar, kFrameRate);
  net::Socket control = connectWhenListening(relay->controlPort(), 30s, error);
  if (!waitUntil([&] { return feeder.linked(); }, 30s) || !control ||
      !relay->waitForLog("Connected to control server from", 1, 30s)) {
    row.fault(relay->describeEnd("did not link up and serve a control client" +
                                 (error.empty() ? "" : ": " + error)));
    return row;
  }
  const auto start = relay->descriptors();

  // The clients read nothing: they stand for programs that hang on to their
  // connection. Those the relay cannot accept wait in its backlog.
  std::vector<net::Socket> clients;
  for (int i = 0; i < kClients; ++i) {
    net::Socket s = connectWithin(relay->bcastPort(), 2s, error);
    if (s) clients.push_back(std::move(s));
  }
  int peak = 0;
  waitUntil(
      [&] {
        peak = std::max(peak, relay->descriptors().value_or(0));
        return peak >= static_cast<int>(kLimit);
      },
      10s, 50ms);
  row.figure(fmt::format("{} descriptors at the start, {} at most; {} of {} clients connected",
                         start.value_or(-1), peak, clients.size(), kClients));
  if (peak < static_cast<int>(kLimit)) row.fault("the relay never reached its limit");

  // At the limit: the radar link ends, the control client leaves, then every client.
  const auto linksBefore = feeder.links();
  feeder.drop();
  waitUntil([&] { return !feeder.linked(); }, 5s);
  control.close();
  relay->waitForLog("Error while reading from control port", 1, 5s);
  for (net::Socket& s : clients) closeWithReset(s);
  clients.clear();

  const auto left = Clock::now();
  const bool relinked = waitUntil(
      [&] { return !relay->running() || (feeder.links() > linksBefore && feeder.linked()); },
      kRecovery, 50ms);
  if (!relay->running()) {
    const auto status = relay->process().waitExit(1s);
    row.fault(relay->describeEnd(fmt::format("ended with status {}", status.value_or(-1))));
    return row;
  }
  if (!relinked || feeder.links() <= linksBefore) {
    row.fault(fmt::format("radar link not up again within {} s; the relay holds {} descriptors",
                          kRecovery.count(), relay->descriptors().value_or(-1)));
  } else {
    row.figure(fmt::format("radar link up again {:.1f} s after the clients left",
                           std::chrono::duration<double>(Clock::now() - left).count()));
  }
  // Once linked, new clients of both ports are served, and the status says so.
  std::string bcastFault, controlFault;
  std::optional<Info> info;
  const bool served =
      row.faults.empty() && waitUntil(
                                [&] {
                                  bcastFault = servedClient(relay->bcastPort(), "broadcast");
                                  controlFault = servedClient(relay->controlPort(), "control");
                                  info = relay->info(2s);
                                  return bcastFault.empty() && controlFault.empty() && info &&
                                         info->radar;
                                },
                                kRecovery, 500ms);
  if (served) {
    row.figure(
        fmt::format("new broadcast and control clients served, /info radar true, "
                    "{:.1f} s after the clients left",
                    std::chrono::duration<double>(Clock::now() - left).count()));
  } else if (row.faults.empty()) {
    for (const auto& f : {bcastFault, controlFault}) {
      if (!f.empty()) row.fault(f);
    }
    if (!info || !info->radar) row.fault("/info does not say the radar is linked");
  }
  if (auto fault = relay->stopFault(true); !fault.empty()) row.fault(fault);
  row.passed = row.faults.empty();
  return row;
}

}  // namespace orlim::soak
