// The real orlim-proxy at its descriptor limit: the limit it gives itself, and
// a shortage that it waits out instead of ending.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "http_client.h"
#include "listening.h"
#include "running.h"

namespace orlim::test {
namespace {

// The soft and hard limits of open files of a process, from /proc.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(DescriptorLimit, StartRaisesTheSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The proxy inherits a low soft limit, as from a shell with the usual 1,024.
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "info"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const auto [soft, hard] = openFileLimits(running->proxy->pid());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(hard, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
  running->proxy->signal(SIGTERM);
  EXPECT_EQ(running->proxy->waitExit(), 0);
}

// The number under which a process holds a socket; -1 when it holds none.
int descriptorOf(pid_t pid, const std::string& inode) {
  const std::string name = "socket:[" + inode + "]";
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == name) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// With every descriptor in use, the control client leaves: the control port
// cannot listen again, and neither the broadcast port nor the status service
// can accept. The relay warns (one line per port per 10 s, with the number of
// attempts it stands for) and waits, and every port serves again once
// descriptors are free.
TEST(DescriptorShortage, IsWaitedOutAndEveryPortServesAgain) {
#ifdef ORLIM_UBSAN_VPTR
  // That check probes memory through a pipe, so at the descriptor limit it
  // takes every ending thread's vtable for invalid and stops the relay.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check needs free descriptors";
#endif
  TempDir dir;
  Listener radar;
  const int controlPort = freePort();
  const int broadcastPort = freePort();
  const int httpPort = freePort();
  const RelayConfig config = {
      .radar = radar.address(),
      .connectTimeout = "100",
      .control = loopback(controlPort),
      .broadcasts = {{{loopback(broadcastPort), {"*"}}}},
      .dumpFolder = (dir / "dumps").string(),
      .rotateTimeout = "3600000",
      .http = loopback(httpPort),
      .logLevel = "info",
  };
  auto proxy = startProxy(dir, config.yaml());
  net::Socket link = radar.accept();
  ASSERT_TRUE(link.valid()) << proxy->output();
  ASSERT_TRUE(eventually([&] { return listening(broadcastPort) && listening(httpPort); }));

  net::Socket control = connectWithRetry(controlPort);
  ASSERT_TRUE(control.valid());
  const std::string controlAddress = net::localAddress(control.fd());
  ASSERT_TRUE(proxy->waitForOutput("Connected to control server from " + controlAddress));
  ASSERT_TRUE(eventually([&] { return !listening(controlPort); }));

  // No number from the control client's up may be taken any more: once it has
  // left, its own number is of no use to the next listen.
  const int controlFd =
      descriptorOf(proxy->pid(), socketInode(controlPort, portOf(controlAddress)));
  ASSERT_GT(controlFd, 2) << proxy->output();
  rlimit saved{};
  ASSERT_EQ(::prlimit(proxy->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  rlimit limit = saved;
  limit.rlim_cur = static_cast<rlim_t>(controlFd);
  ASSERT_EQ(::prlimit(proxy->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  // Broadcast clients take every free number below it; the first that finds
  // none left waits in the backlog.
  const auto shortageFrom = std::chrono::steady_clock::now();
  const std::string acceptWarning = "Error while accepting a broadcast client: too many open files";
  std::vector<net::Socket> clients;
  net::Socket waiting;
  while (!waiting.valid()) {
    ASSERT_LT(clients.size(), static_cast<std::size_t>(controlFd)) << proxy->output();
    net::Socket client = connectOnce(broadcastPort);
    ASSERT_TRUE(client.valid());
    const std::string connected =
        "Connected to broadcast server from " + net::localAddress(client.fd());
    ASSERT_TRUE(eventually([&] {
      return proxy->countOutput(connected) > 0 || proxy->countOutput(acceptWarning) > 0;
    })) << proxy->output();
    if (proxy->countOutput(connected) > 0) {
      clients.push_back(std::move(client));
    } else {
      waiting = std::move(client);
    }
  }
  EXPECT_EQ(proxy->countOutput(acceptWarning + " (1 time)"), 1) << proxy->output();

  // The control client leaves: listening again fails, and is retried.
  control.close();
  ASSERT_TRUE(proxy->waitForOutput("Cannot listen yet, trying again: listen tcp 127.0.0.1:" +
                                   std::to_string(controlPort) + ": too many open files (1 time)"))
      << proxy->output();
  net::Socket httpWaiting = connectOnce(httpPort);
  ASSERT_TRUE(httpWaiting.valid());
  ASSERT_TRUE(proxy->waitForOutput("Http server: accept: too many open files; retrying (1 time)"))
      << proxy->output();
  // The retries go on every few hundred milliseconds; what is counted here is
  // how many lines they write over a stretch of them, against how long it lasted.
  std::this_thread::sleep_for(1500ms);
  const auto tenSecondsSince = [](std::chrono::steady_clock::time_point from) {
    return static_cast<int>((std::chrono::steady_clock::now() - from) / 10s);
  };
  EXPECT_LE(proxy->countOutput(acceptWarning), 1 + tenSecondsSince(shortageFrom));
  EXPECT_LE(proxy->countOutput("Cannot listen yet"), 1 + tenSecondsSince(shortageFrom));
  EXPECT_LE(proxy->countOutput("Http server: accept:"), 1 + tenSecondsSince(shortageFrom));
  ASSERT_TRUE(proxy->running()) << proxy->output();

  // The broadcast clients go; nothing is sent to them, yet every one is
  // dropped. Then the shortage ends, and every port serves again.
  for (net::Socket& client : clients) resetConnection(client);
  EXPECT_TRUE(proxy->waitForOutput("Disconnected from broadcast server from ", kWait,
                                   static_cast<int>(clients.size())))
      << proxy->output();
  ASSERT_EQ(::prlimit(proxy->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  net::Socket next = connectWithRetry(controlPort);
  ASSERT_TRUE(next.valid()) << proxy->output();
  EXPECT_TRUE(
      proxy->waitForOutput("Connected to control server from " + net::localAddress(next.fd())))
      << proxy->output();
  EXPECT_TRUE(
      proxy->waitForOutput("Connected to broadcast server from " + net::localAddress(waiting.fd())))
      << proxy->output();

  // The status service serves the client that waited, and counts one broadcast client.
  ASSERT_TRUE(sendAll(httpWaiting, [] {
    const std::string request = httpRequest("GET", "/info");
    return std::vector<std::uint8_t>(request.begin(), request.end());
  }()));
  const std::optional<std::vector<std::uint8_t>> head = readExactly(httpWaiting, 12);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(std::string(head->begin(), head->end()), "HTTP/1.1 200");
  std::string info;
  EXPECT_TRUE(eventually([&] {
    HttpClient http(httpPort);
    const std::optional<HttpReply> reply = http.request(httpRequest("GET", "/info"));
    info = reply ? reply->body : "";
    return info.find("\"bcast\":1,\"control\":true") != std::string::npos;
  })) << info;

  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0) << proxy->output();
}

}  // namespace
}  // namespace orlim::test
