// b. Radar link losses: the soak's radar sends a few numbered frames on each
// link and then ends it, in turn with a FIN, a reset, a cut inside a header
// and a cut inside a body, while broadcast clients and a control client stay
// connected. The relay must connect again every time, hand on every whole
// frame (and no piece of a cut one) to every client and the dump, and hold as
// many descriptors at the end as at the start.

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "dumpcheck.h"
#include "radar.h"
#include "receiver.h"
#include "relay.h"
#include "wait.h"

namespace orlim::soak {

using namespace std::chrono_literals;

namespace {

constexpr int kLosses = 500;
constexpr int kBroadcastClients = 3;
constexpr auto kReconnect = 10s;  // the relay connects again at once: no pause is configured

const NumberedShape kShape{8, 1500, 136};

struct Clients {
  std::vector<std::unique_ptr<Receiver>> all;  // the broadcast clients, then the control client

  bool connect(Relay& relay, std::string& error) {
    for (int i = 0; i <= kBroadcastClients; ++i) {
      const int port = i < kBroadcastClients ? relay.bcastPort() : relay.controlPort();
      net::Socket s = connectWhenListening(port, 30s, error);
      if (!s) return false;
      all.push_back(std::make_unique<Receiver>(std::move(s), StreamRule::numbered(kShape), 0));
    }
    return true;
  }

  bool waitFor(std::uint64_t frames, std::chrono::milliseconds timeout) const {
    return std::all_of(all.begin(), all.end(),
                       [&](const auto& c) { return c->waitFor(frames, timeout); });
  }

  std::string name(std::size_t i) const {
    return i < kBroadcastClients ? fmt::format("broadcast client {}", i + 1) : "control client";
  }
};

}  // namespace

Row radarLinkLosses(const Context& context) {
  Row row("b", fmt::format("{} radar link losses (FIN, reset, cut in header, cut in body), "
                           "{} broadcast + 1 control client",
                           kLosses, kBroadcastClients));
  std::string error;
  FakeRadar radar(kShape, 12);
  if (!radar.listen(error)) {
    row.fault(error);
    return row;
  }
  auto relay =
      Relay::start(context.programs.proxy, context.dir, {radar.port(), 0, 3'600'000, {}}, error);
  if (!relay) {
    row.fault(error);
    return row;
  }
  Clients clients;
  if (!radar.accept(30s) || !clients.connect(*relay, error) ||
      !relay->waitForLog("Connected to broadcast server from", kBroadcastClients, 30s) ||
      !relay->waitForLog("Connected to control server from", 1, 30s)) {
    row.fault(relay->describeEnd("did not link up and take its clients" +
                                 (error.empty() ? "" : ": " + error)));
    return row;
  }
  // The first frames open the dump file: the count starts with everything open.
  if (!radar.send(5) || !clients.waitFor(5, 30s)) {
    row.fault(relay->describeEnd("did not pass the first frames"));
    return row;
  }
  const auto baseline = relay->descriptors();

  std::mt19937 random(7);
  std::array<int, 4> ends{};
  int peak = baseline.value_or(0);
  for (int i = 0; i < kLosses && !tools::interrupted(); ++i) {
    if (!radar.linked() && !radar.accept(kReconnect)) {
      row.fault(relay->describeEnd(fmt::format("did not connect again after loss {}", i)));
      break;
    }
    peak = std::max(peak, relay->descriptors().value_or(0));
    const auto how = static_cast<LinkEnd>(i % 4);
    if (!radar.send(random() % 7)) {
      row.fault(relay->describeEnd(fmt::format("link {} failed while the radar sent", i + 1)));
      break;
    }
    // No wait for the relay to read: it must get every whole frame that
    // reached its socket before the end, a reset included (Linux lets the
    // bytes received before a reset be read).
    radar.end(how);
    ++ends[i % 4];
  }
  const int losses = ends[0] + ends[1] + ends[2] + ends[3];
  // The last link carries frames too, to show that the relay still passes them.
  if (row.faults.empty() && (!radar.accept(kReconnect) || !radar.send(5))) {
    row.fault(relay->describeEnd("did not link up after the last loss"));
  }
  clients.waitFor(radar.sent(), 30s);
  row.figure(
      fmt::format("{} losses ({} FIN, {} reset, {} cut in header, {} cut in body), "
                  "{} links",
                  losses, ends[0], ends[1], ends[2], ends[3], radar.links()));

  // The relay closes the old link before it connects again, and nothing else
  // changes: its descriptors must come back to their count.
  std::optional<int> last;
  waitUntil([&] { return (last = relay->descriptors()) == baseline; }, 5s, 50ms);
  row.figure(fmt::format("descriptors {} at the start, {} at the end, {} at most after a reconnect",
                         baseline.value_or(-1), last.value_or(-1), peak));
  if (!baseline || last != baseline) row.fault("descriptors did not return to their count");

  std::uint64_t intact = 0;
  for (std::size_t i = 0; i < clients.all.size(); ++i) {
    if (auto verdict = clients.all[i]->verdict(radar.sent()); !verdict.empty()) {
      row.fault(clients.name(i) + ": " + verdict);
    } else {
      ++intact;
    }
  }
  row.figure(fmt::format("{} whole frames intact at {} of {} clients", radar.sent(), intact,
                         clients.all.size()));
  if (auto fault = relay->stopFault(); !fault.empty()) row.fault(fault);
  DumpContent dump;
  if (auto verdict =
          checkDumps(relay->dumps(), StreamRule::numbered(kShape), 0, radar.sent(), dump);
      !verdict.empty()) {
    row.fault("dump: " + verdict);
  } else {
    row.figure("the same frames in the dump, whole");
  }
  row.passed = row.faults.empty() && losses == kLosses;
  return row;
}

}  // namespace orlim::soak
