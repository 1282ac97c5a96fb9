// The relay started as a service manager starts it: NOTIFY_SOCKET names a
// datagram socket of the test, which receives readiness, status lines, the
// watchdog's keep-alive and the stopping notice.

#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "notifysocket.h"

namespace orlim::test {
namespace {

constexpr const char* kWatchdogUsec = "1000000";  // keep-alives every 500 ms

struct Started {
  Listener radar;
  net::Socket link;
  int broadcastPort = freePort();
  std::unique_ptr<PipedProcess> proxy;
};

std::unique_ptr<Started> startManaged(const TempDir& dir, const NotifySocket& notify,
                                      bool watchdog) {
  auto s = std::make_unique<Started>();
  RelayConfig config;
  config.radar = s->radar.address();
  config.connectTimeout = "1h";
  config.control = loopback(freePort());
  config.http = loopback(freePort());
  config.dumpFolder = (dir / "dumps").string();
  config.broadcasts =
      std::vector<BroadcastConfig>{{.host = loopback(s->broadcastPort), .filter = {"*"}}};
  config.logLevel = "info";
  const auto file = dir.write("config.yaml", config.yaml());
  std::vector<std::pair<std::string, std::string>> env = {{"NOTIFY_SOCKET", notify.path()}};
  // Empty: no watchdog, whatever the test itself was started with.
  env.emplace_back("WATCHDOG_USEC", watchdog ? kWatchdogUsec : "");
  s->proxy = std::make_unique<PipedProcess>(
      proxyPath(), std::vector<std::string>{"-config", file.string()}, env);
  s->link = s->radar.accept();
  EXPECT_TRUE(s->link.valid()) << (s->proxy->waitForOutput("\n", 1s), s->proxy->output());
  return s;
}

bool isKeepAlive(const std::string& message) { return message == "WATCHDOG=1"; }

class ServiceManagerTest : public testing::TestWithParam<bool> {};

TEST_P(ServiceManagerTest, ReadyStatusKeepAliveAndStopping) {
  const bool watchdog = GetParam();
  TempDir dir;
  NotifySocket notify(dir);
  auto s = startManaged(dir, notify, watchdog);
  PipedProcess& proxy = *s->proxy;

  // Readiness comes first, once SIGINT and SIGTERM are caught.
  EXPECT_EQ(notify.receive(), "READY=1") << proxy.output();
  std::vector<std::string> seen;
  const std::string port = loopback(s->broadcastPort);
  EXPECT_TRUE(notify.waitFor(
      "STATUS=Radar link up; broadcast " + port + " 0 clients; no control client", &seen))
      << proxy.output();
  net::Socket client = connectWithRetry(s->broadcastPort);
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(notify.waitFor(
      "STATUS=Radar link up; broadcast " + port + " 1 client; no control client", &seen));
  s->link.close();
  EXPECT_TRUE(notify.waitFor("STATUS=Radar link down", &seen));
  if (watchdog) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(notify.waitFor("WATCHDOG=1", &seen)) << i;
  }

  proxy.signal(SIGTERM);
  EXPECT_TRUE(notify.waitFor("STOPPING=1", &seen));
  EXPECT_EQ(proxy.waitExit(), 0) << proxy.output();
  EXPECT_TRUE(proxy.waitForOutput("Shutting down the app")) << proxy.output();
  if (!watchdog) {
    // Three status lines came a tick apart, each a second: there was time for a keep-alive.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), isKeepAlive), 0);
  }
  EXPECT_EQ(proxy.output().find("READY"), std::string::npos) << "nothing of it in the log";
}

INSTANTIATE_TEST_SUITE_P(Watchdog, ServiceManagerTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "On" : "Off";
                         });

// A task that hangs outside a designed wait stops the keep-alives. A broadcast
// port's sender task is made to hang by the simplest real cause there is: its
// standard error is a pipe that nobody reads (a stuck log reader), and a new
// client makes it log. While the pipe is full every log line waits, so the
// warning that names the task is read only once the test drains the pipe; the
// task then works again and the keep-alives resume.
TEST(ServiceManagerWedge, AWedgedTaskStopsTheKeepAlivesUntilItMovesAgain) {
  TempDir dir;
  NotifySocket notify(dir);
  auto s = startManaged(dir, notify, true);
  PipedProcess& proxy = *s->proxy;
  ASSERT_EQ(notify.receive(), "READY=1") << proxy.output();
  // Every line of the start is out before the pipe is filled: a runner held in
  // its first line would never start its service.
  for (const char* line :
       {"Starting Tcp message writer", "Starting Broadcast server", "Starting Control server",
        "Starting Http server", "Connection established"}) {
    ASSERT_TRUE(proxy.waitForOutput(line)) << proxy.output();
  }
  ASSERT_TRUE(notify.waitFor("WATCHDOG=1")) << proxy.output();

  proxy.fillPipe();
  net::Socket client = connectWithRetry(s->broadcastPort);
  ASSERT_TRUE(client.valid());
  // The keep-alives stop: eight ticks pass without one.
  const auto quiet = std::chrono::milliseconds(4s);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    stopped = !notify.waitFor("WATCHDOG=1", nullptr, quiet).has_value();
  }
  EXPECT_TRUE(stopped);

  const std::string task = "Broadcast sender task (" + loopback(s->broadcastPort) + ")";
  EXPECT_TRUE(proxy.waitForOutput(
      task + " has been busy for more than 1s: the watchdog is no longer kept alive"))
      << proxy.output();
  EXPECT_TRUE(proxy.waitForOutput("Connected to broadcast server from")) << proxy.output();
  EXPECT_TRUE(proxy.waitForOutput(task + " works again")) << proxy.output();
  EXPECT_TRUE(notify.waitFor("WATCHDOG=1")) << proxy.output();

  proxy.signal(SIGTERM);
  EXPECT_TRUE(notify.waitFor("STOPPING=1"));
  EXPECT_EQ(proxy.waitExit(), 0) << proxy.output();
}

}  // namespace
}  // namespace orlim::test
