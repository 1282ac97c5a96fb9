// c. Client churn: thousands of broadcast clients connect and close at once,
// half with a FIN and half with a reset, while one steady client stays. With
// frames passing, and with none, the relay's descriptors and its count of
// broadcast clients must come back to where they were.
//
// Without frames the relay can only learn of a departure from the connection
// itself: a reset at once, a FIN-closed client only once TCP can tell it from
// one that merely half-closed, which is when a keep-alive probe meets the
// peer's port after the peer's kernel has let go of the closed socket
// (tcp_fin_timeout), a probe interval later at most.

#include <fstream>
#include <memory>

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

constexpr int kCycles = 5000;
constexpr double kFrameRate = 2000;
constexpr auto kKeepAliveInterval = 15s;
const NumberedShape kShape{8, 200, 136};

std::chrono::seconds finTimeout() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_fin_timeout");
  long seconds = 60;
  in >> seconds;
  return std::chrono::seconds(seconds);
}

// How long the relay may take to let every departed client go.
std::chrono::seconds releaseLimit(bool framesPass) {
  if (framesPass) return 30s;  // the next frames fail on them
  return finTimeout() + 2 * kKeepAliveInterval + 30s;
}

std::string describe(const std::optional<int>& fds, const std::optional<Info>& info) {
  return fmt::format("{} descriptors, \"bcast\" {}", fds.value_or(-1),
                     info ? std::to_string(info->bcast) : "(no answer)");
}

Row churn(const Context& context, bool framesPass) {
  Row row(framesPass ? "c1" : "c2",
          fmt::format("{} broadcast client connect/close cycles, {}", kCycles,
                      framesPass ? "frames passing" : "no frame passing"));
  const auto dir = context.dir / (framesPass ? "with-frames" : "without-frames");
  std::filesystem::create_directories(dir);
  std::string error;
  FakeRadar radar(kShape, 3);
  if (!radar.listen(error)) {
    row.fault(error);
    return row;
  }
  auto relay = Relay::start(context.programs.proxy, dir, {radar.port(), 0, 3'600'000, {}}, error);
  if (!relay) {
    row.fault(error);
    return row;
  }
  // With frames, a feeder sends them all through; without, the link is up and silent.
  std::unique_ptr<Feeder> feeder;
  bool linked = false;
  if (framesPass) {
    feeder = std::make_unique<Feeder>(radar, kFrameRate);
    linked = waitUntil([&] { return feeder->linked(); }, 30s);
  } else {
    linked = radar.accept(30s);
  }
  net::Socket s = connectWhenListening(relay->bcastPort(), 30s, error);
  if (!linked || !s) {
    row.fault(relay->describeEnd("did not link up and take a client" +
                                 (error.empty() ? "" : ": " + error)));
    return row;
  }
  // The steady client reads from whatever frame comes first.
  Receiver steady(std::move(s), StreamRule::numbered(kShape),
                  framesPass ? std::nullopt : std::optional<std::uint64_t>(0));
  if (!relay->waitForLog("Connected to broadcast server from", 1, 30s) ||
      (framesPass && !steady.waitFor(10, 30s))) {
    row.fault(relay->describeEnd("did not serve the steady client"));
    return row;
  }
  const auto baseFds = relay->descriptors();
  const auto baseInfo = relay->info(5s);
  if (!baseFds || !baseInfo || baseInfo->bcast != 1) {
    row.fault("no baseline: " + describe(baseFds, baseInfo));
    return row;
  }

  int cycles = 0;
  const std::uint64_t steadyBefore = steady.frames();
  for (; cycles < kCycles && !tools::interrupted(); ++cycles) {
    net::Socket c = connectWithin(relay->bcastPort(), 5s, error);
    if (!c) {
      row.fault(fmt::format("cycle {}: {}", cycles + 1, error));
      break;
    }
    if (cycles % 2 == 0) {
      c.close();
    } else {
      closeWithReset(c);
    }
  }
  const auto afterFds = relay->descriptors();
  const auto afterInfo = relay->info(5s);
  row.figure(fmt::format("{} cycles ({} FIN, {} reset)", cycles, (cycles + 1) / 2, cycles / 2));
  row.figure("baseline " + describe(baseFds, baseInfo) + "; right after the cycles " +
             describe(afterFds, afterInfo));

  const auto start = Clock::now();
  const auto limit = releaseLimit(framesPass);
  std::optional<int> fds;
  std::optional<Info> info;
  const bool back = waitUntil(
      [&] {
        fds = relay->descriptors();
        info = relay->info(5s);
        return fds == baseFds && info && info->bcast == 1;
      },
      limit, 500ms);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (back) {
    row.figure(fmt::format("back to the baseline {:.1f} s later", took));
  } else {
    row.fault(fmt::format("not back to the baseline within {} s: {}", limit.count(),
                          describe(fds, info)));
  }

  // The steady client went on receiving all along; without frames, a few
  // pass now to show that the relay still serves it.
  if (framesPass) {
    row.figure(
        fmt::format("steady client: {} frames during the cycles", steady.frames() - steadyBefore));
    feeder.reset();
  } else if (!radar.send(20) || !steady.waitFor(20, 10s)) {
    row.fault("the steady client did not get the frames sent after the cycles");
  }
  if (auto verdict = steady.verdict(std::nullopt); !verdict.empty()) {
    row.fault("steady client: " + verdict);
  }
  if (auto fault = relay->stopFault(true); !fault.empty()) row.fault(fault);
  row.passed = row.faults.empty();
  return row;
}

}  // namespace

std::vector<Row> clientChurn(const Context& context) {
  std::vector<Row> rows;
  for (bool framesPass : {true, false}) {
    if (tools::interrupted()) break;
    const auto begun = Clock::now();
    rows.push_back(churn(context, framesPass));
    rows.back().seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  }
  return rows;
}

}  // namespace orlim::soak
