// The broadcast ports end to end: the real orlim-proxy, a fake radar, real
// clients on two ports with different filters.

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "numbered_stream.h"

namespace orlim::test {
namespace {

// A proxy with a fake radar and two broadcast ports: "filtered" passes 130 to
// 139 and 200, "all" passes every type.
class BroadcastE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    filteredPort_ = freePort();
    allPort_ = freePort();
    const RelayConfig config = {
        .radar = radar_.address(),
        .connectTimeout = "100",
        .control = loopback(freePort()),
        .broadcasts = {{{loopback(filteredPort_), {"13?", "200"}}, {loopback(allPort_), {"*"}}}},
        .dumpFolder = (dir_ / "dumps").string(),
        .rotateTimeout = "3600000",
        .http = loopback(freePort()),
        .logLevel = "debug",
    };
    proxy_ = startProxy(dir_, config.yaml());
  }

  // The proxy's link to the fake radar.
  void linkRadar() {
    radarLink_ = radar_.accept();
    ASSERT_TRUE(radarLink_.valid()) << proxy_->output();
  }

  // A client of the port, registered once this returns.
  net::Socket connectClient(int port) {
    net::Socket s = connectWithRetry(port);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(
        proxy_->waitForOutput("Connected to broadcast server from " + net::localAddress(s.fd())))
        << proxy_->output();
    return s;
  }

  TempDir dir_;
  Listener radar_;
  int filteredPort_ = 0;
  int allPort_ = 0;
  std::unique_ptr<Process> proxy_;
  net::Socket radarLink_;
};

TEST_F(BroadcastE2e, EachClientReceivesExactlyThePassingFrames) {
  ASSERT_NO_FATAL_FAILURE(linkRadar());
  net::Socket filteredA = connectClient(filteredPort_);
  net::Socket filteredB = connectClient(filteredPort_);
  net::Socket all = connectClient(allPort_);

  std::vector<TcpMessage> sent;
  std::vector<TcpMessage> passing;
  for (std::uint32_t seq = 0; seq < 600; ++seq) {
    const auto type = static_cast<std::uint8_t>((seq * 101) % 256);
    sent.push_back(seq == 300 ? frame(134, std::vector<std::uint8_t>(0xFFFF, 0x5A))
                              : numbered(type, seq));
    const std::uint8_t t = sent.back().type();
    if ((t >= 130 && t <= 139) || t == 200) passing.push_back(sent.back());
  }
  ASSERT_GT(passing.size(), 10u);
  std::thread radar([&] {
    for (const TcpMessage& m : sent) sendFrame(radarLink_, m);
  });

  // Each client reads in a task of its own: one that waited for the others
  // would fill its socket and hold up the whole relay.
  auto readAll = [](net::Socket& client, const std::vector<TcpMessage>& expected,
                    std::string& failure) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::optional<TcpMessage> got = readFrame(client);
      if (!got || bytesOf(*got) != bytesOf(expected[i])) {
        failure = "frame " + std::to_string(i) + (got ? " differs" : " missing");
        return;
      }
    }
  };
  std::string failures[3];
  {
    std::jthread a([&] { readAll(filteredA, passing, failures[0]); });
    std::jthread b([&] { readAll(filteredB, passing, failures[1]); });
    std::jthread c([&] { readAll(all, sent, failures[2]); });
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  radar.join();
  EXPECT_TRUE(staysQuiet(filteredA, std::chrono::milliseconds(200)));
  EXPECT_TRUE(staysQuiet(all, std::chrono::milliseconds(50)));
  const std::string allAddress = net::localAddress(all.fd());
  EXPECT_EQ(proxy_->countOutput("bytes written to " + allAddress), static_cast<int>(sent.size()));
}

TEST_F(BroadcastE2e, ClientJoiningMidStreamGetsWholeFramesOnly) {
  ASSERT_NO_FATAL_FAILURE(linkRadar());
  net::Socket early = connectClient(allPort_);
  std::atomic<std::uint32_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread radar([&] {
    for (std::uint32_t seq = 0; !stop; ++seq) {
      if (!sendFrame(radarLink_, numbered(1, seq))) return;
      sent = seq + 1;
    }
  });
  // Both clients read along: one that stopped reading would hold up the relay.
  StreamReader earlyReader(early, 0u);
  EXPECT_TRUE(eventually([&] { return earlyReader.count > 200; }));
  net::Socket late = connectClient(allPort_);
  StreamReader lateReader(late, std::nullopt);
  const bool flowing = eventually([&] { return lateReader.count >= 100; });
  EXPECT_TRUE(flowing);
  stop = true;
  if (!flowing) radarLink_.shutdownBoth();  // the radar task may be held up
  radar.join();
  if (flowing) sendFrame(radarLink_, endOfStream(sent.load()));
  earlyReader.join();
  lateReader.join();
  EXPECT_EQ(earlyReader.failure, "");
  EXPECT_EQ(lateReader.failure, "");
  EXPECT_GT(lateReader.first.load(), 0u);
  EXPECT_GE(lateReader.count.load(), 100u);
}

TEST_F(BroadcastE2e, DeadClientIsDroppedAndTheOthersGoOn) {
  ASSERT_NO_FATAL_FAILURE(linkRadar());
  net::Socket dies = connectClient(allPort_);
  net::Socket stays = connectClient(allPort_);
  net::Socket other = connectClient(filteredPort_);
  const std::string deadAddress = net::localAddress(dies.fd());
  resetConnection(dies);

  std::uint32_t seq = 0;
  ASSERT_TRUE(eventually([&] {
    sendFrame(radarLink_, numbered(200, seq++));
    return proxy_->countOutput("Disconnected from broadcast server from " + deadAddress) == 1;
  }));
  for (int i = 0; i < 5; ++i) sendFrame(radarLink_, numbered(200, seq++));
  for (net::Socket* client : {&stays, &other}) {
    for (std::uint32_t s = 0; s < seq; ++s) {
      std::optional<TcpMessage> got = readFrame(*client);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(bytesOf(*got), bytesOf(numbered(200, s)));
    }
  }
  EXPECT_EQ(proxy_->countOutput("Disconnected from broadcast server from "), 1);
}

TEST_F(BroadcastE2e, ShutdownLogsAndClosesTheClients) {
  std::vector<net::Socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectClient(filteredPort_));
  // Before its handler is in place, SIGTERM would end the proxy without a shutdown.
  ASSERT_TRUE(eventually([&] { return proxy_->catchesSignal(SIGTERM); }));
  proxy_->signal(SIGTERM);
  EXPECT_EQ(proxy_->waitExit(), 0) << proxy_->output();
  for (net::Socket& client : clients) EXPECT_TRUE(closedByPeer(client));
  const std::string out = proxy_->output();
  EXPECT_EQ(proxy_->countOutput("Shutdown 3 broadcast connections"), 1) << out;
  // The port without clients logs no such line; the last configured port stops first.
  EXPECT_EQ(proxy_->countOutput("broadcast connections"), 1) << out;
  const auto filteredStopped =
      out.find("Stopped Broadcast server (127.0.0.1:" + std::to_string(filteredPort_) + ")");
  const auto allStopped =
      out.find("Stopped Broadcast server (127.0.0.1:" + std::to_string(allPort_) + ")");
  ASSERT_NE(filteredStopped, std::string::npos) << out;
  ASSERT_NE(allStopped, std::string::npos) << out;
  EXPECT_LT(allStopped, filteredStopped);
}

// A broadcast port that cannot be listened on ends the process with status 2
// and the listen error, before any shutdown sequence: a port in use, and a port
// out of range (which must not wrap round to the port 65536 below it).
TEST(BroadcastE2eStart, ListenFailureEndsTheProcess) {
  Listener taken;  // the broadcast port is already in use
  const std::string wrapped = std::to_string(freePort() + 65536);
  // An address that does not parse is named with its line and key.
  const struct {
    std::string host;
    std::string error;
    std::string where;
  } cases[] = {
      {taken.address(), "listen tcp " + taken.address() + ": ", ""},
      {"127.0.0.1:" + wrapped,
       "listen tcp 127.0.0.1:" + wrapped + ": address " + wrapped + ": invalid port",
       "broadcasts[0].host)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir dir;
    Listener radar;
    const RelayConfig config = {
        .radar = radar.address(),
        .connectTimeout = "100",
        .control = loopback(freePort()),
        .broadcasts = {{{c.host, {"*"}}}},
        .dumpFolder = (dir / "dumps").string(),
        .rotateTimeout = "3600000",
        .http = loopback(freePort()),
        .logLevel = "info",
    };
    auto proxy = startProxy(dir, config.yaml());
    EXPECT_EQ(proxy->waitExit(), 2) << proxy->output();
    const std::string where =
        c.where.empty() ? "" : fmt::format(" (line {}, {}", lineOf(config.yaml(), c.host), c.where);
    EXPECT_EQ(proxy->countOutput(c.error + where), 1) << proxy->output();
    EXPECT_EQ(proxy->countOutput("Shutting down"), 0);
  }
}

}  // namespace
}  // namespace orlim::test
