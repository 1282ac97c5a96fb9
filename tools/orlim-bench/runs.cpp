// Each run starts its programs, connects its clients, and then runs its phases:
// per phase the clients' threads start reading first, then a simulator is
// started that sends a fixed number of stamped frames and ends. A run that
// fails part-way marks its remaining phases with the error; every process it
// started is ended and reaped before it returns (Child's destructor).

#include "runs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

#include "base/net.h"
#include "child.h"
#include "clients.h"
#include "relayconfig.h"
#include "scraper.h"
#include "testkit/ports.h"

namespace orlim::bench {
namespace {

using kit::freePort;
using tools::Child;
using tools::cpuSeconds;
using tools::interrupted;
using tools::loopback;
using tools::peakRssKiB;
using tools::startChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Start-up of a program and its first connections; generous for a loaded machine.
constexpr auto kStartTimeout = 30s;
constexpr auto kIdleSeconds = 3s;
constexpr int kScrapesInARow = 200;

void failRest(std::vector<PhaseResult>& results, std::size_t from, const std::string& error) {
  for (std::size_t i = from; i < results.size(); ++i) {
    if (results[i].error.empty()) results[i].error = error;
  }
}

// The relay connected to a radar that sends nothing, with every client
// connected: the CPU it uses meanwhile should be none.
bool measureIdle(Child& proxy, int radarPort, Idle& idle, std::string& error) {
  net::Result<net::Socket> listened = net::listenTcp(loopback(radarPort));
  if (!listened) {
    error = std::move(listened.error);
    return false;
  }
  const net::Socket& listener = listened.value;
  pollfd p{listener.fd(), POLLIN, 0};
  const auto deadline = Clock::now() + kStartTimeout;
  while (::poll(&p, 1, 100) <= 0) {
    if (interrupted() || Clock::now() >= deadline || !proxy.running()) {
      error = "the relay did not connect to the silent radar";
      return false;
    }
  }
  net::Result<net::Accepted> link = net::acceptTcp(listener);
  if (!link) {
    error = "accept: " + net::errorText(link.err);
    return false;
  }
  // Let the connection settle before the count starts.
  std::this_thread::sleep_for(200ms);
  const auto before = cpuSeconds(proxy.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(kIdleSeconds);
  const auto after = cpuSeconds(proxy.pid());
  if (interrupted() || !proxy.running()) {
    error = "the relay ended while idle";
    return false;
  }
  if (!before || !after) {
    error = "cannot read the relay's CPU time";
    return false;
  }
  idle.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  idle.cpuSeconds = *after - *before;
  return true;
}

// The relay's CPU per scrape of its metrics endpoint, with no frame flowing:
// scrapes one after the other, each read whole before the next.
std::optional<double> measureScrapeCost(Child& proxy, int port, std::string& error) {
  const auto before = cpuSeconds(proxy.pid());
  for (int i = 0; i < kScrapesInARow && !interrupted(); ++i) {
    bool refused = false;
    error = scrapeMetrics(port, {}, refused);
    if (!error.empty()) return std::nullopt;
  }
  const auto after = cpuSeconds(proxy.pid());
  if (!before || !after) {
    error = "cannot read the relay's CPU time";
    return std::nullopt;
  }
  return (*after - *before) * 1000 / kScrapesInARow;
}

// The scrapes of a phase, from the scraper's tally before and after it; a
// failed scrape is an error of the phase.
void countScrapes(const Scraper::Tally& before, const Scraper::Tally& after, PhaseResult& result) {
  result.scrapes = after.scrapes - before.scrapes;
  const std::uint64_t failed = after.failed - before.failed;
  if (failed > 0 && result.error.empty()) {
    result.error = fmt::format("{} of {} scrapes of /metrics failed: {}", failed,
                               failed + result.scrapes, after.firstError);
  }
}

}  // namespace

// The simulator sending one phase's frames in the given mode.
std::vector<std::string> simArgs(const std::string& mode, const std::string& where,
                                 const Setup& setup, const Phase& phase) {
  std::vector<std::string> args = {mode, where};
  if (mode == "--fanout-listen") {
    args.insert(args.end(), {"--clients", std::to_string(setup.clients)});
  }
  args.insert(args.end(), {"--size", std::to_string(setup.bodyBytes), "--stamp", "--rate",
                           fmt::format("{}", phase.rate), "--count", std::to_string(phase.frames),
                           "--summary", "0"});
  if (setup.simBatch != 1) args.insert(args.end(), {"--batch", std::to_string(setup.simBatch)});
  return args;
}

// Long enough for the phase on a slow, loaded machine; a phase that runs out of
// it is reported as failed instead of holding up the whole benchmark.
Clock::time_point phaseDeadline(const Phase& phase) {
  const double seconds = phase.rate > 0 ? double(phase.frames) / phase.rate : 0;
  return Clock::now() + 60s + std::chrono::milliseconds(static_cast<long>(seconds * 3000));
}

// Connects `count` clients to the port.
bool connectClients(int port, int count, std::size_t bodyBytes,
                    std::vector<std::unique_ptr<Client>>& clients, std::string& error) {
  for (int i = 0; i < count; ++i) {
    auto client = connectClient(port, bodyBytes, kStartTimeout, error);
    if (!client) return false;
    clients.push_back(std::move(client));
  }
  return true;
}

std::vector<Client*> pointers(const std::vector<std::unique_ptr<Client>>& clients) {
  std::vector<Client*> out;
  out.reserve(clients.size());
  for (const auto& c : clients) out.push_back(c.get());
  return out;
}

std::string withTail(const std::string& error, const Child& child) {
  std::string tail = child.outputTail(2);
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  for (char& c : tail) {
    if (c == '\n') c = '|';
  }
  return tail.empty() ? error : error + " (" + child.name() + " said: " + tail + ")";
}

// Runs the simulator for one phase while `receivers` read, and checks that it
// ended cleanly. The simulator stops by itself after its last frame.
std::vector<Received> runPhase(const Programs& programs, const std::vector<std::string>& args,
                               const std::filesystem::path& log,
                               const std::vector<Client*>& receivers, const Phase& phase,
                               std::string& error) {
  Reception reception(receivers, phase.frames, phaseDeadline(phase));
  auto sim = startChild(programs.sim, args, log, error);
  std::vector<Received> received = reception.wait();
  if (!sim) return received;
  if (auto status = sim->waitExit(10s); !status) {
    error = withTail("the simulator did not end after its last frame", *sim);
  } else if (*status != 0) {
    error = withTail(fmt::format("the simulator ended with status {}", *status), *sim);
  }
  return received;
}

std::unique_ptr<Child> startRelay(const Programs& programs, const std::filesystem::path& workDir,
                                  const tools::RelayConfig& config, std::string& error) {
  const auto configPath = workDir / "relay.yaml";
  std::ofstream(configPath) << tools::relayConfiguration(config);
  std::vector<std::string> args = {"-config", configPath.string()};
  std::filesystem::path program = programs.proxy;
  if (!programs.proxyWrapper.empty()) {
    args.insert(args.begin(), program.string());
    args.insert(args.begin(), programs.proxyWrapper.begin() + 1, programs.proxyWrapper.end());
    program = programs.proxyWrapper.front();
  }
  return startChild(program, args, workDir / "proxy.log", error);
}

bool makeOldDumpFiles(const std::filesystem::path& folder, std::size_t count, std::string& error) {
  std::filesystem::create_directories(folder);
  const auto monthAgo = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  const std::time_t then = std::chrono::system_clock::to_time_t(monthAgo);
  const timespec times[2] = {{then, 0}, {then, 0}};
  constexpr std::size_t kMinutesInJanuary = 31 * 1440;
  if (count > kMinutesInJanuary) {
    error = "at most a month of dump files, one a minute";
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // One file a minute from the first of January 2020: the recorder's names.
    const std::size_t day = i / 1440, minute = i % 1440;
    const std::string name =
        fmt::format("rec-202001{:02}-{:02}{:02}.eth", 1 + day, minute / 60, minute % 60);
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::futimens(fd, times) != 0) {
      error = "cannot make " + path;
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
  }
  return true;
}

std::vector<PhaseResult> runRelay(const Programs& programs, const std::filesystem::path& workDir,
                                  const Setup& setup, const std::vector<Phase>& phases,
                                  std::optional<Idle>* idle) {
  std::vector<PhaseResult> results(phases.size());
  std::string error;
  const int radarPort = freePort(), bcastPort = freePort(), controlPort = freePort(),
            httpPort = freePort();
  // The radar address is tried every 50 ms between the simulator runs.
  tools::RelayConfig config{radarPort, bcastPort, controlPort, httpPort, workDir / "dumps", 50};
  if (setup.metrics) config.metricsPort = freePort();
  config.dumpIndex = setup.index;
  if (setup.rotateMs > 0) config.rotateMs = setup.rotateMs;
  config.dumpMaxAge = setup.dumpMaxAge;
  config.natsUrl = setup.natsUrl;
  if (!setup.natsUrl.empty()) config.natsStream = "BENCH";
  auto proxy = startRelay(programs, workDir, config, error);
  if (!proxy) {
    failRest(results, 0, error);
    return results;
  }
  // Declared after the relay: it ends before the relay does.
  std::optional<Scraper> scraper;
  if (setup.metrics) scraper.emplace(config.metricsPort);

  std::vector<std::unique_ptr<Client>> clients;
  if (!connectClients(bcastPort, setup.clients, setup.bodyBytes, clients, error) ||
      !proxy->waitForOutput("Connected to broadcast server from", kStartTimeout, setup.clients)) {
    failRest(results, 0,
             withTail(error.empty() ? "the broadcast clients were not registered" : error, *proxy));
    return results;
  }
  if (setup.control) {
    if (!connectClients(controlPort, 1, setup.bodyBytes, clients, error) ||
        !proxy->waitForOutput("Connected to control server from", kStartTimeout)) {
      failRest(results, 0,
               withTail(error.empty() ? "the control client was not served" : error, *proxy));
      return results;
    }
  }

  if (setup.oldDumpFiles > 0 && !makeOldDumpFiles(workDir / "dumps", setup.oldDumpFiles, error)) {
    failRest(results, 0, error);
    return results;
  }

  const std::vector<Client*> receivers = pointers(clients);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const Phase& phase = phases[i];
    PhaseResult& result = results[i];
    const Scraper::Tally tallyBefore = scraper ? scraper->tally() : Scraper::Tally{};
    const auto cpuBefore = cpuSeconds(proxy->pid());
    std::vector<Received> received =
        runPhase(programs, simArgs("--listen", loopback(radarPort), setup, phase),
                 workDir / fmt::format("sim-{}.log", i), receivers, phase, result.error);
    const auto cpuAfter = cpuSeconds(proxy->pid());
    if (scraper) countScrapes(tallyBefore, scraper->tally(), result);
    const auto rss = peakRssKiB(proxy->pid());
    if (!proxy->running()) {
      failRest(results, i, withTail("the relay ended", *proxy));
      return results;
    }
    // The control client's frames are checked too, but only the broadcast
    // clients make the figures.
    if (setup.control) {
      std::vector<Received> control(received.end() - 1, received.end());
      received.pop_back();
      std::string controlError;
      summarize(control, phase.frames, setup.bodyBytes, controlError);
      if (!controlError.empty() && result.error.empty()) result.error = "control " + controlError;
    }
    result.delivery = summarize(received, phase.frames, setup.bodyBytes, result.error);
    if (cpuBefore && cpuAfter) {
      result.cpuSecondsPerMFrame = (*cpuAfter - *cpuBefore) / double(phase.frames) * 1e6;
    }
    if (rss) result.rssMiB = double(*rss) / 1024.0;
    if (!result.error.empty()) {
      // A broken stream leaves the clients out of step with the next phase.
      failRest(results, i + 1, "skipped after an error in the phase before");
      return results;
    }
  }

  if (idle) {
    Idle measured;
    if (measureIdle(*proxy, radarPort, measured, error)) {
      *idle = measured;
    } else {
      results.back().error = "idle: " + error;
    }
  }
  scraper.reset();  // a scrape while the relay stops would fail
  if (setup.metrics && results.back().error.empty()) {
    results.back().cpuMsPerScrape = measureScrapeCost(*proxy, config.metricsPort, error);
    if (!error.empty()) results.back().error = "scrapes in a row: " + error;
  }
  // A wrapper's own status says nothing of the relay's; some end on the signal
  // they pass on.
  const bool wrapped = !programs.proxyWrapper.empty();
  if (auto status = proxy->stop(10s); !status || (*status != 0 && !wrapped)) {
    results.back().error = withTail(status ? fmt::format("the relay ended with status {}", *status)
                                           : std::string("the relay did not stop on SIGTERM"),
                                    *proxy);
  }
  return results;
}

std::vector<PhaseResult> runDirect(const Programs& programs, const std::filesystem::path& workDir,
                                   const Setup& setup, const std::vector<Phase>& phases) {
  std::vector<PhaseResult> results(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const Phase& phase = phases[i];
    PhaseResult& result = results[i];
    // The simulator accepts every client before its first frame, so the
    // clients connect first and read from the phase's start.
    const int port = freePort();
    const auto log = workDir / fmt::format("direct-{}.log", i);
    auto sim = startChild(programs.sim, simArgs("--fanout-listen", loopback(port), setup, phase),
                          log, result.error);
    if (!sim) continue;
    std::vector<std::unique_ptr<Client>> clients;
    if (!connectClients(port, setup.clients, setup.bodyBytes, clients, result.error)) {
      result.error = withTail(result.error, *sim);
      continue;
    }
    Reception reception(pointers(clients), phase.frames, phaseDeadline(phase));
    std::vector<Received> received = reception.wait();
    if (auto status = sim->waitExit(10s); !status || *status != 0) {
      result.error = withTail("the simulator did not end cleanly", *sim);
    }
    result.delivery = summarize(received, phase.frames, setup.bodyBytes, result.error);
  }
  return results;
}

std::vector<PhaseResult> runPeer(const Programs& programs, const std::filesystem::path& workDir,
                                 const Setup& setup, const std::vector<Phase>& phases) {
  std::vector<PhaseResult> results(phases.size());
  if (programs.ncat.empty()) {
    failRest(results, 0, "ncat is not installed (scripts/install-deps installs it)");
    return results;
  }
  std::string error;
  const int port = freePort();
  auto broker =
      startChild(programs.ncat, {"--broker", "--listen", "-v", "127.0.0.1", std::to_string(port)},
                 workDir / "ncat.log", error);
  if (!broker) {
    failRest(results, 0, error);
    return results;
  }
  // The broker passes on only what arrives after it has accepted a client, and
  // says so for each one; the simulator connects once all are in.
  std::vector<std::unique_ptr<Client>> clients;
  if (!connectClients(port, setup.clients, setup.bodyBytes, clients, error) ||
      !broker->waitForOutput("Ncat: Connection from 127.0.0.1:", kStartTimeout, setup.clients)) {
    failRest(results, 0,
             withTail(error.empty() ? "ncat did not accept the clients" : error, *broker));
    return results;
  }
  const std::vector<Client*> receivers = pointers(clients);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const Phase& phase = phases[i];
    PhaseResult& result = results[i];
    // The broker's CPU and memory as the relay's are taken.
    const auto cpuBefore = cpuSeconds(broker->pid());
    std::vector<Received> received =
        runPhase(programs, simArgs("--connect", loopback(port), setup, phase),
                 workDir / fmt::format("peer-sim-{}.log", i), receivers, phase, result.error);
    const auto cpuAfter = cpuSeconds(broker->pid());
    if (const auto rss = peakRssKiB(broker->pid())) result.rssMiB = double(*rss) / 1024.0;
    result.delivery = summarize(received, phase.frames, setup.bodyBytes, result.error);
    if (cpuBefore && cpuAfter) {
      result.cpuSecondsPerMFrame = (*cpuAfter - *cpuBefore) / double(phase.frames) * 1e6;
    }
    if (!result.error.empty()) {
      failRest(results, i + 1, "skipped after an error in the phase before");
      break;
    }
  }
  broker->stop(5s);
  return results;
}

}  // namespace orlim::bench
