// The status service's benchmark. One relay runs for the whole benchmark with
// an HTTP port and a dump folder of its own; nothing connects to its radar,
// broadcast or control ports. The dump folder grows in steps (empty files
// named as the dump writer names them, one per minute), and at each step
// "/info" is timed one request after the other and four at once. At the
// largest step "/version" is timed while two clients keep "/info" busy. Before
// the folder fills, a fresh "/info" is timed with hundreds of connections open
// that send nothing.

#include "status.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"
#include "child.h"
#include "clients.h"
#include "relayconfig.h"
#include "testkit/ports.h"
#include "workdir.h"

namespace orlim::bench {
namespace {

namespace fs = std::filesystem;
using kit::freePort;
using tools::Child;
using tools::interrupted;
using tools::startChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;
constexpr auto kReplyTimeout = 120s;
constexpr int kSilentConnections = 500;
constexpr int kAtOnce = 4;
constexpr auto kVersionWindow = 5s;
constexpr int kVersionRequests = 200;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One keep-alive connection to the status service.
class StatusClient {
 public:
  explicit StatusClient(int port) {
    const auto deadline = Clock::now() + kStartTimeout;
    while (!(socket_ = std::move(net::connectTcp("127.0.0.1:" + std::to_string(port)).value)) &&
           Clock::now() < deadline && !interrupted()) {
      std::this_thread::sleep_for(20ms);
    }
  }
  bool connected() const { return socket_.valid(); }

  // GET `path`, the whole reply read: milliseconds from the send to the last
  // byte, or nothing with `error` set.
  std::optional<double> get(const std::string& path, std::string& error) {
    const auto start = Clock::now();
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!socket_ || !net::writeAll(socket_.fd(), request.data(), request.size()).ok()) {
      error = "cannot send the request";
      return std::nullopt;
    }
    const auto deadline = start + kReplyTimeout;
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline, error)) return std::nullopt;
    }
    if (!pending_.starts_with("HTTP/1.1 200 ")) {
      error = "reply " + pending_.substr(0, pending_.find("\r\n"));
      return std::nullopt;
    }
    std::size_t length = 0;
    const std::size_t at = pending_.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(pending_.substr(at + 16));
    while (pending_.size() < headEnd + 4 + length) {
      if (!fill(deadline, error)) return std::nullopt;
    }
    pending_.erase(0, headEnd + 4 + length);
    return millisecondsSince(start);
  }

 private:
  bool fill(Clock::time_point deadline, std::string& error) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || interrupted()) {
        error = "no reply in time";
        return false;
      }
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) != 1) continue;
      char buffer[4096];
      const net::IoResult r = net::readSome(socket_.fd(), buffer, sizeof buffer);
      if (!r.ok() || r.bytes == 0) {
        error = "connection closed by the server";
        return false;
      }
      pending_.append(buffer, r.bytes);
      return true;
    }
  }

  net::Socket socket_;
  std::string pending_;
};

// Adds empty files number `from` up to `to` (excluded) to the folder, named as
// the dump writer names them: one per minute from 1 January 2024 (UTC).
bool addDumpFiles(const fs::path& folder, std::size_t from, std::size_t to, std::string& error) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = "cannot open " + folder.string() + ": " + net::errorText(errno);
    return false;
  }
  constexpr std::time_t kStart = 1704067200;
  bool ok = true;
  for (std::size_t i = from; i < to && ok; ++i) {
    const std::time_t minute = kStart + static_cast<std::time_t>(i) * 60;
    std::tm tm{};
    ::gmtime_r(&minute, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "rec-%04d%02d%02d-%02d%02d.eth", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    const int fd = ::openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = std::string("cannot create ") + name + ": " + net::errorText(errno);
      ok = false;
    } else {
      ::close(fd);
    }
  }
  ::close(dir);
  return ok;
}

// "p50 / max" of a list of milliseconds.
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};
Spread spreadOf(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double p) {
    const auto i = static_cast<std::size_t>(p / 100.0 * double(ms.size()) + 0.999999);
    return ms[std::clamp<std::size_t>(i, 1, ms.size()) - 1];
  };
  return {rank(50), rank(99), ms.back()};
}

// `count` requests for "/info", one after the other on one connection.
std::optional<Spread> infoInTurn(int port, int count, std::string& error) {
  StatusClient client(port);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto one = client.get("/info", error);
    if (!one) return std::nullopt;
    ms.push_back(*one);
  }
  return spreadOf(ms);
}

// kAtOnce requests for "/info" sent together, each on its own connection.
std::optional<Spread> infoAtOnce(int port, std::string& error) {
  std::vector<std::unique_ptr<StatusClient>> clients;
  clients.reserve(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i) clients.push_back(std::make_unique<StatusClient>(port));
  std::vector<std::optional<double>> ms(kAtOnce);
  std::vector<std::string> errors(kAtOnce);
  std::latch ready(kAtOnce);
  {
    std::vector<std::jthread> threads;
    threads.reserve(kAtOnce);
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        ms[i] = clients[i]->get("/info", errors[i]);
      });
    }
  }
  std::vector<double> all;
  for (int i = 0; i < kAtOnce; ++i) {
    if (!ms[i]) {
      error = errors[i];
      return std::nullopt;
    }
    all.push_back(*ms[i]);
  }
  return spreadOf(all);
}

// "/version" every 10 ms for kVersionWindow while two clients keep asking for
// "/info"; also counts the "/info" replies meanwhile.
std::optional<Spread> versionDuringWalks(int port, int& infoReplies, std::string& error) {
  std::atomic<bool> done{false};
  std::atomic<int> replies{0};
  std::vector<std::jthread> walkers;
  walkers.reserve(2);
  for (int i = 0; i < 2; ++i) {
    walkers.emplace_back([&, port] {
      StatusClient client(port);
      std::string ignored;
      while (!done && client.get("/info", ignored)) ++replies;
    });
  }
  std::this_thread::sleep_for(200ms);  // both "/info" requests are in progress
  StatusClient client(port);
  std::vector<double> ms;
  const auto end = Clock::now() + kVersionWindow;
  while (Clock::now() < end && static_cast<int>(ms.size()) < kVersionRequests) {
    const auto one = client.get("/version", error);
    if (!one) break;
    ms.push_back(*one);
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  walkers.clear();  // each ends after its current reply
  infoReplies = replies;
  if (ms.empty()) return std::nullopt;
  return spreadOf(ms);
}

// A fresh connection's "/info" while kSilentConnections connections that
// never send a byte are open: milliseconds from its connect to its reply.
std::optional<double> infoAmongSilent(int port, std::string& error) {
  std::vector<net::Socket> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    net::Result<net::Socket> s = net::connectTcp("127.0.0.1:" + std::to_string(port));
    if (!s) {
      error = std::move(s.error);
      return std::nullopt;
    }
    silent.push_back(std::move(s.value));
  }
  const auto start = Clock::now();
  StatusClient fresh(port);
  if (!fresh.get("/info", error)) return std::nullopt;
  return millisecondsSince(start);
}

std::string millis(double value) {
  return value < 10 ? fmt::format("{:.2f}", value) : fmt::format("{:.0f}", value);
}

}  // namespace

int runStatusBench(const fs::path& proxy, bool quick) {
  WorkDir work;
  const fs::path dumps = work.sub("dumps");
  const int httpPort = freePort();
  const auto configPath = work.path() / "relay.yaml";
  std::ofstream(configPath) << tools::relayConfiguration(
      {freePort(), freePort(), freePort(), httpPort, dumps, 1000, 3'600'000, "warning"});
  std::string error;
  auto relay =
      startChild(proxy, {"-config", configPath.string()}, work.path() / "proxy.log", error);
  if (!relay || !StatusClient(httpPort).connected()) {
    std::fprintf(stderr, "orlim-bench: the relay did not start: %s\n", error.c_str());
    return 1;
  }
  bool failed = false;
  auto report = [&](const char* what, const std::string& figure) {
    std::printf("%-58s %s\n", what, figure.c_str());
    std::fflush(stdout);
  };
  auto failure = [&](const std::string& why) {
    failed = true;
    return "failed: " + why;
  };

  std::printf("status service of %s\n\n", proxy.c_str());
  {
    const auto one = infoAmongSilent(httpPort, error);
    report(fmt::format("fresh /info among {} silent connections, ms", kSilentConnections).c_str(),
           one ? millis(*one) : failure(error));
  }

  std::printf("\n%10s %14s %14s %22s\n", "files", "/info p50 ms", "/info max ms",
              fmt::format("{} at once, max ms", kAtOnce).c_str());
  const std::vector<std::size_t> counts = {0, 10'000, quick ? 50'000u : 500'000u};
  std::size_t made = 0;
  for (std::size_t count : counts) {
    std::fprintf(stderr, "orlim-bench: %zu files in the dump folder\n", count);
    if (!addDumpFiles(dumps, made, count, error)) {
      std::printf("%10zu %s\n", count, failure(error).c_str());
      break;
    }
    made = count;
    infoInTurn(httpPort, 1, error);  // the folder's entries are in the cache from here on
    const auto inTurn = infoInTurn(httpPort, count >= 100'000 ? 5 : 20, error);
    const auto atOnce = infoAtOnce(httpPort, error);
    std::printf("%10zu %14s %14s %22s\n", count, inTurn ? millis(inTurn->p50).c_str() : "-",
                inTurn ? millis(inTurn->max).c_str() : "-",
                atOnce ? millis(atOnce->max).c_str() : "-");
    if (!inTurn || !atOnce) std::printf("%10s %s\n", "", failure(error).c_str());
    std::fflush(stdout);
  }

  int infoReplies = 0;
  const auto version = versionDuringWalks(httpPort, infoReplies, error);
  std::printf("\n");
  report(fmt::format("/version while 2 clients ask /info ({} files), ms", made).c_str(),
         version ? fmt::format("p50 {}, p99 {}, max {} ({} /info replies meanwhile)",
                               millis(version->p50), millis(version->p99), millis(version->max),
                               infoReplies)
                 : failure(error));
  if (interrupted()) return 130;
  relay->stop(10s);
  std::fprintf(stderr, "orlim-bench: removing the dump files\n");
  return failed ? 1 : 0;
}

}  // namespace orlim::bench
