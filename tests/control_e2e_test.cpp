// The control port of the real orlim-proxy binary: a fake radar, real control
// clients, log lines and exit statuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "net.h"

namespace orlim::test {
namespace {

class ControlE2E : public ::testing::Test {
 protected:
  // The control port is fixed for the fixture, but the broadcast and HTTP ports are drawn anew on
  // every call, so two calls give different texts.
  std::string config(const std::string& radarAddress) const {
    return "connection:\n"
           "  host: " + radarAddress + "\n"
           "  connectTimeout: 50\n"
           "  control: 127.0.0.1:" + std::to_string(controlPort) + "\n"
           "broadcasts:\n"
           "  - host: 127.0.0.1:" + std::to_string(freePort()) + "\n"
           "    filter: [\"*\"]\n"
           "dump:\n"
           "  folder: " + (dir / "dumps").string() + "\n"
           "  rotateTimeout: 3600000\n"
           "http: 127.0.0.1:" + std::to_string(freePort()) + "\n"
           "logLevel: trace\n";
  }

  // Starts the proxy and waits until the control port listens.
  void start(const std::string& radarAddress) {
    proxy = startProxy(dir, config(radarAddress));
    ASSERT_TRUE(proxy->waitForOutput("Starting " + serverName()));
    // The proxy serves one control client at a time, so the probe has to be gone before a test
    // connects its own. The wait for its EOF line ensures that, and leaves one such line in the
    // output.
    net::Socket probe = connectWithRetry(controlPort);
    ASSERT_TRUE(probe.valid());
    probe.close();
    ASSERT_TRUE(proxy->waitForOutput("Error while reading from control port: EOF"));
  }

  // Connects a control client and waits until the proxy has accepted it.
  net::Socket connectClient() {
    // Counted before connecting, since the probe has already logged this line once. A count taken
    // afterwards could include the new client, and the wait would then expect one line too many.
    const int before = proxy->countOutput("Connected to control server from");
    net::Socket client = connectWithRetry(controlPort);
    EXPECT_TRUE(client.valid());
    EXPECT_TRUE(proxy->waitForOutput("Connected to control server from", kWait, before + 1));
    return client;
  }

  std::string serverName() const {
    return "Control server (127.0.0.1:" + std::to_string(controlPort) + ")";
  }

  TempDir dir;
  const int controlPort = freePort();
  // Declared after dir, so it is destroyed first, while the folder with the proxy's files still
  // exists.
  std::unique_ptr<Process> proxy;
};

TEST_F(ControlE2E, SecondClientIsRefusedAndAcceptedOnceTheFirstHasLeft) {
  start("127.0.0.1:" + std::to_string(freePort()));
  net::Socket first = connectClient();
  // Polled, because the log line of the first client need not mean that further connects already
  // fail.
  ASSERT_TRUE(eventually([&] { return !connectOnce(controlPort).valid(); }));
  EXPECT_FALSE(connectOnce(controlPort).valid());

  first.close();
  // The second EOF line is the first client's; the first came from the probe in start(), and
  // waiting for just one would return at once.
  ASSERT_TRUE(proxy->waitForOutput("Error while reading from control port: EOF", kWait, 2));
  net::Socket second = connectClient();
  EXPECT_TRUE(staysQuiet(second, std::chrono::milliseconds(100))) << "served, not closed";
  EXPECT_TRUE(proxy->running());
}

TEST_F(ControlE2E, ShutdownWithClientClosesItsConnection) {
  start("127.0.0.1:" + std::to_string(freePort()));
  net::Socket client = connectClient();
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0);
  EXPECT_EQ(proxy->countOutput("Shutdown control connection"), 1);
  EXPECT_EQ(proxy->countOutput("Stopped " + serverName()), 1);
  EXPECT_TRUE(closedByPeer(client));
}

TEST_F(ControlE2E, ShutdownWithoutClientEndsQuietly) {
  start("127.0.0.1:" + std::to_string(freePort()));
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0);
  // The probe's connection ended within start(), so there is none left to shut down.
  EXPECT_EQ(proxy->countOutput("Shutdown control connection"), 0);
  EXPECT_EQ(proxy->countOutput("Stopped " + serverName()), 1);
  EXPECT_FALSE(connectOnce(controlPort).valid());
}

TEST_F(ControlE2E, PortInUseEndsTheProcessWithStatus2) {
  std::string error;
  // The socket must stay open until the proxy has exited. start() is not used here, as it waits
  // for a proxy that serves the control port.
  net::Socket occupied = net::listenTcp("127.0.0.1:" + std::to_string(controlPort), error);
  ASSERT_TRUE(occupied.valid()) << error;
  proxy = startProxy(dir, config("127.0.0.1:" + std::to_string(freePort())));
  EXPECT_EQ(proxy->waitExit(), 2);
  EXPECT_EQ(proxy->countOutput("listen tcp 127.0.0.1:" + std::to_string(controlPort) +
                               ": address already in use\n"),
            1);
  EXPECT_EQ(proxy->countOutput("Stopping"), 0) << "no shutdown sequence";
}

}  // namespace
}  // namespace orlim::test
