// The control port of the real orlim-proxy binary: a fake radar, real control
// clients, log lines and exit statuses.

#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "listening.h"

namespace orlim::test {
namespace {

class ControlE2E : public ::testing::Test {
 protected:
  RelayConfig config(const std::string& radarAddress) {
    return {
        .radar = radarAddress,
        .connectTimeout = "50",
        .control = loopback(controlPort),
        .broadcasts = {{{loopback(port()), {"*"}}}},
        .dumpFolder = (dir / "dumps").string(),
        .rotateTimeout = "3600000",
        .http = loopback(port()),
        .metrics = loopback(metricsPort),
        .logLevel = "trace",
    };
  }

  // Starts the proxy and waits until the control port listens.
  void start(const std::string& radarAddress) {
    proxy = startProxy(dir, config(radarAddress).yaml());
    ASSERT_TRUE(proxy->waitForOutput("Starting " + serverName()));
    net::Socket probe = connectWithRetry(controlPort);
    ASSERT_TRUE(probe.valid());
    probe.close();
    ASSERT_TRUE(proxy->waitForOutput("Error while reading from control port: EOF"));
    ASSERT_TRUE(eventually([&] { return listening(controlPort); })) << "waiting for a client";
    // The radar link's loop starts just before the proxy begins to wait for signals.
    ASSERT_TRUE(proxy->waitForOutput("Trying to connect to "));
  }

  // Connects a control client and waits until the proxy has accepted it.
  net::Socket connectClient() {
    const int before = proxy->countOutput("Connected to control server from");
    net::Socket client = connectWithRetry(controlPort);
    EXPECT_TRUE(client.valid());
    EXPECT_TRUE(proxy->waitForOutput("Connected to control server from", kWait, before + 1));
    return client;
  }

  std::string serverName() const {
    return "Control server (127.0.0.1:" + std::to_string(controlPort) + ")";
  }

  // A free port that differs from every other one this test uses: two quick
  // looks for a free port may well find the same one.
  int port() {
    for (;;) {
      const int candidate = freePort();
      if (used.insert(candidate).second) return candidate;
    }
  }

  // A fake radar on a port of its own, none of the ports above.
  std::unique_ptr<Listener> fakeRadar() {
    for (;;) {
      auto radar = std::make_unique<Listener>();
      if (used.insert(radar->port()).second) return radar;
    }
  }

  std::set<int> used;
  TempDir dir;
  const int controlPort = port();
  const int metricsPort = port();
  std::unique_ptr<Process> proxy;
};

TEST_F(ControlE2E, FramesFlowBothWaysUnchangedAndInOrder) {
  std::unique_ptr<Listener> radar = fakeRadar();
  start(radar->address());
  net::Socket link = radar->accept();
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(proxy->waitForOutput("Connection established"));
  net::Socket client = connectClient();

  const std::vector<TcpMessage> fromRadar = {frame(136, {1, 2, 3}), frame(14, {}),
                                             frame(156, pattern(0xFFFF, 1, 3)), frame(200, {9})};
  for (const TcpMessage& f : fromRadar) ASSERT_TRUE(sendFrame(link, f));
  for (const TcpMessage& want : fromRadar) {
    auto got = readFrame(client);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytesOf(*got), bytesOf(want));
  }
  EXPECT_TRUE(proxy->waitForOutput("To control port: [3 0 136 3 4 5 6 7 1 2 3]"));
  EXPECT_TRUE(proxy->waitForOutput("11 bytes written to control port"));

  const std::vector<TcpMessage> fromClient = {frame(252, {0, 1}), frame(253, pattern(4000, 2, 3)),
                                              frame(253, pattern(0xFFFF, 3, 3)), frame(251, {})};
  for (const TcpMessage& f : fromClient) ASSERT_TRUE(sendFrame(client, f));
  for (const TcpMessage& want : fromClient) {
    auto got = readFrame(link);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytesOf(*got), bytesOf(want));
  }
  EXPECT_TRUE(proxy->waitForOutput("10 bytes message read from control port"));
  EXPECT_TRUE(proxy->waitForOutput("Read register/252, bytes 10"));
}

TEST_F(ControlE2E, FramesSentWithoutRadarLinkAreDropped) {
  const int radarPort = port();
  start(loopback(radarPort));
  net::Socket client = connectClient();
  const TcpMessage early = frame(252, {1});
  ASSERT_TRUE(sendFrame(client, early));
  ASSERT_TRUE(proxy->waitForOutput("9 bytes message read from control port"));
  // The radar client drops it at once; two more failed attempts leave it ample time.
  const auto attempts = [&] {
    return metricSample(metricsPort, "orlim_radar_link_attempts_total");
  };
  const long long failed = attempts();
  ASSERT_GE(failed, 0);
  ASSERT_TRUE(eventually([&] { return attempts() >= failed + 2; }));

  net::Result<net::Socket> listened = net::listenTcp("127.0.0.1:" + std::to_string(radarPort));
  ASSERT_TRUE(listened.value.valid()) << listened.error;
  net::Socket radar = std::move(listened.value);
  net::Socket link = acceptWithin(radar);
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(proxy->waitForOutput("Connection established"));
  // The link may still be registering: send until a frame comes through.
  const TcpMessage late = frame(253, {2});
  std::optional<TcpMessage> first;
  for (int attempt = 0; attempt < 50 && !first; ++attempt) {
    ASSERT_TRUE(sendFrame(client, late));
    first = readFrame(link, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(bytesOf(*first), bytesOf(late)) << "the frame sent without a link never arrives";
}

TEST_F(ControlE2E, SecondClientIsRefusedAndAcceptedOnceTheFirstHasLeft) {
  start(loopback(port()));
  net::Socket first = connectClient();
  ASSERT_TRUE(eventually([&] { return !connectOnce(controlPort).valid(); }));
  EXPECT_FALSE(connectOnce(controlPort).valid());

  first.close();
  ASSERT_TRUE(proxy->waitForOutput("Error while reading from control port: EOF", kWait, 2));
  net::Socket second = connectClient();
  EXPECT_TRUE(staysQuiet(second, std::chrono::milliseconds(100))) << "served, not closed";
  EXPECT_TRUE(proxy->running());
}

TEST_F(ControlE2E, ShutdownWithClientClosesItsConnection) {
  start(loopback(port()));
  net::Socket client = connectClient();
  proxy->signalWhenCaught(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0);
  EXPECT_EQ(proxy->countOutput("Shutdown control connection"), 1);
  EXPECT_EQ(proxy->countOutput("Stopped " + serverName()), 1);
  EXPECT_TRUE(closedByPeer(client));
}

TEST_F(ControlE2E, ShutdownWithoutClientEndsQuietly) {
  start(loopback(port()));
  proxy->signalWhenCaught(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0);
  EXPECT_EQ(proxy->countOutput("Shutdown control connection"), 0);
  EXPECT_EQ(proxy->countOutput("Stopped " + serverName()), 1);
  EXPECT_FALSE(listening(controlPort));
}

TEST_F(ControlE2E, PortInUseEndsTheProcessWithStatus2) {
  net::Result<net::Socket> occupied = net::listenTcp("127.0.0.1:" + std::to_string(controlPort));
  ASSERT_TRUE(occupied.value.valid()) << occupied.error;
  proxy = startProxy(dir, config(loopback(port())).yaml());
  EXPECT_EQ(proxy->waitExit(), 2);
  EXPECT_EQ(proxy->countOutput("listen tcp 127.0.0.1:" + std::to_string(controlPort) +
                               ": address already in use\n"),
            1);
  EXPECT_EQ(proxy->countOutput("Stopping"), 0) << "no shutdown sequence";
}

// A port out of range is an invalid address like any other: the listen fails
// and ends the process, rather than wrapping round to the port 65536 below it.
TEST_F(ControlE2E, InvalidPortEndsTheProcessWithStatus2) {
  const std::string wrapped = std::to_string(controlPort + 65536);
  RelayConfig wrappedControl = config(loopback(port()));
  wrappedControl.control = "127.0.0.1:" + wrapped;
  const std::string yaml = wrappedControl.yaml();
  proxy = startProxy(dir, yaml);
  EXPECT_EQ(proxy->waitExit(), 2) << proxy->output();
  // Named with its line and key.
  EXPECT_EQ(proxy->countOutput("listen tcp 127.0.0.1:" + wrapped + ": address " + wrapped +
                               ": invalid port (line " +
                               std::to_string(lineOf(yaml, "127.0.0.1:" + wrapped)) +
                               ", connection.control)\n"),
            1)
      << proxy->output();
  EXPECT_EQ(proxy->countOutput("Stopping"), 0) << "no shutdown sequence";
}

// A client that connects and says nothing is dropped after the idle timeout,
// and the port takes the next one; a client that keeps sending stays.
TEST_F(ControlE2E, AnIdleClientIsDroppedAndThePortTakesTheNext) {
  RelayConfig idle = config(loopback(port()));
  idle.controlIdleTimeout = "400ms";
  proxy = startProxy(dir, idle.yaml());
  ASSERT_TRUE(proxy->waitForOutput("Starting " + serverName()));
  net::Socket silent = connectClient();
  const std::string peer = net::localAddress(silent.fd());
  EXPECT_TRUE(closedByPeer(silent)) << proxy->output();
  EXPECT_EQ(
      proxy->countOutput("Dropped idle control client " + peer + ": nothing received for 400ms"), 1)
      << proxy->output();

  net::Socket talking = connectClient();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(sendFrame(talking, frame(252, {static_cast<std::uint8_t>(i)})));
    EXPECT_FALSE(closedByPeer(talking, 150ms)) << "dropped while it sends, after frame " << i;
  }
  EXPECT_EQ(proxy->countOutput("Dropped idle control client"), 1) << proxy->output();
}

}  // namespace
}  // namespace orlim::test
