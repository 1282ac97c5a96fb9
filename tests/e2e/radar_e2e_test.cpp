// The radar link of the real orlim-proxy binary, against a fake radar: frames
// read in order and unchanged, reconnection with the pause, a radar that cannot
// be reached, broken streams, and the simulator in front of the relay.

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::Process;

std::string config(const std::string& radarHost, const std::string& connectTimeout,
                   const std::string& logLevel) {
  using test::freePort, test::loopback;
  const test::RelayConfig relay = {
      .radar = radarHost,
      .connectTimeout = connectTimeout,
      .control = loopback(freePort()),
      .broadcasts = {{{loopback(freePort()), {"*"}}, {loopback(freePort()), {"136"}}}},
      .dumpFolder = "dumps",
      .rotateTimeout = "3600000",
      .http = loopback(freePort()),
      .logLevel = logLevel,
  };
  return relay.yaml();
}

// Positions of the texts in the output, in order; false when one is missing.
bool inOrder(const std::string& output, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& t : texts) {
    at = output.find(t, at);
    if (at == std::string::npos) return false;
    at += t.size();
  }
  return true;
}

// Every frame is read whole and in order: the debug line names each one, and
// the trace line shows its bytes unchanged.
TEST(RadarLink, FramesReadInOrderAndUnchanged) {
  test::TempDir dir;
  test::Listener radar;
  auto proxy = test::startProxy(dir, config(radar.address(), "1000", "trace"));
  net::Socket link = radar.accept();
  ASSERT_TRUE(link) << proxy->output();
  ASSERT_TRUE(proxy->waitForOutput("Connection established"));

  const std::vector<TcpMessage> frames = {
      test::frame(14, {7, 9}),
      test::frame(7, {}),
      test::frame(136, test::pattern(256, 1)),
      test::frame(158, test::pattern(65535, 2)),
      test::frame(251, {42}),
      test::frame(16, test::pattern(5000, 3)),
  };
  // One write of everything, then a frame cut into single bytes.
  ASSERT_TRUE(test::sendAll(link, test::streamOf(frames)));
  const TcpMessage last = test::frame(253, {1, 2, 3});
  for (std::size_t i = 0; i < last.size(); ++i) {
    ASSERT_TRUE(test::sendAll(link, {last.data()[i]}));
    std::this_thread::sleep_for(2ms);
  }

  ASSERT_TRUE(proxy->waitForOutput("Write register/253, bytes 11")) << proxy->output();
  const std::string out = proxy->output();
  EXPECT_TRUE(
      inOrder(out, {"New signals (GROUND)/14, bytes 10", "Unknown message/7, bytes 8",
                    "Trace (GROUND)/136, bytes 264", "Post-trace (ANTIDRONE)/158, bytes 65543",
                    "Read register response/251, bytes 9", "New signals (ANTIDRONE)/16, bytes 5008",
                    "Write register/253, bytes 11"}));
  EXPECT_NE(out.find("Read: [2 0 14 3 4 5 6 7 7 9]"), std::string::npos);
  EXPECT_NE(out.find("Read: [3 0 253 3 4 5 6 7 1 2 3]"), std::string::npos);
  EXPECT_EQ(proxy->countOutput("level=debug msg=\"New signals (GROUND)/14"), 1);
  EXPECT_TRUE(proxy->running());
}

// The radar closes the link: the three lines of a lost link, in order, and a
// new attempt one pause later. The pause can be written as a duration text.
TEST(RadarLink, ReconnectsAfterThePause) {
  test::TempDir dir;
  test::Listener radar;
  auto proxy = test::startProxy(dir, config(radar.address(), "700ms", "info"));
  net::Socket link = radar.accept();
  ASSERT_TRUE(link) << proxy->output();
  ASSERT_TRUE(proxy->waitForOutput("Connection established"));
  const auto closed = std::chrono::steady_clock::now();
  link.close();
  net::Socket again = radar.accept();
  ASSERT_TRUE(again);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 700ms);
  ASSERT_TRUE(proxy->waitForOutput("Connection established", test::kWait, 2));
  const std::string trying = "Trying to connect to " + radar.address();
  EXPECT_TRUE(inOrder(
      proxy->output(),
      {trying, "Connection established", "level=warning msg=\"Data recv error EOF\"",
       "level=warning msg=\"Data recv from radar error: EOF\"", trying, "Connection established"}))
      << proxy->output();
}

// A radar that takes the link and says nothing: after the idle timeout the
// relay warns, ends the link as a lost one and connects again, and the status
// report follows the link down and up.
TEST(RadarLink, SilentRadarIsReconnectedAfterTheIdleTimeout) {
  using test::freePort, test::loopback;
  test::TempDir dir;
  test::Listener radar;
  const int httpPort = freePort();
  const test::RelayConfig relay = {
      .radar = radar.address(),
      .connectTimeout = "1s",
      .idleTimeout = "1500ms",
      .control = loopback(freePort()),
      .broadcasts = std::vector<test::BroadcastConfig>{},
      .dumpFolder = "dumps",
      .http = loopback(httpPort),
      .logLevel = "info",
  };
  auto proxy = test::startProxy(dir, relay.yaml());
  net::Socket link = radar.accept();
  ASSERT_TRUE(link) << proxy->output();
  ASSERT_TRUE(test::sendFrame(link, test::frame(16, {1, 2})));
  auto radarUp = [&] {
    const std::optional<test::HttpReply> reply =
        test::HttpClient(httpPort).request(test::httpRequest("GET", "/info"));
    return reply && reply->body.find("\"radar\":true") != std::string::npos;
  };
  ASSERT_TRUE(test::eventually(radarUp)) << proxy->output();

  ASSERT_TRUE(proxy->waitForOutput("No data from radar for 1500ms, reconnecting"))
      << proxy->output();
  ASSERT_TRUE(test::eventually([&] { return !radarUp(); })) << proxy->output();
  net::Socket again = radar.accept();
  ASSERT_TRUE(again) << proxy->output();
  ASSERT_TRUE(test::eventually(radarUp)) << proxy->output();
  EXPECT_TRUE(inOrder(proxy->output(),
                      {"Connection established",
                       "level=warning msg=\"No data from radar for 1500ms, reconnecting\"",
                       "level=warning msg=\"Data recv from radar error: EOF\"",
                       "Trying to connect to " + radar.address(), "Connection established"}))
      << proxy->output();
}

// A radar that is not there, with no pause configured: it is tried without
// end, but at most ten times a second, and the outage logs its first attempt,
// failure and reason at once and then a line of each per 10 s with the count.
TEST(RadarLink, UnreachableRadarIsTriedWithoutEndAtMostTenTimesASecond) {
  using test::freePort, test::loopback;
  test::TempDir dir;
  const std::string host = loopback(freePort());
  const int metricsPort = freePort();
  const test::RelayConfig relay = {
      .radar = host,
      .connectTimeout = "0",
      .control = loopback(freePort()),
      .broadcasts = std::vector<test::BroadcastConfig>{},
      .dumpFolder = "dumps",
      .http = loopback(freePort()),
      .metrics = loopback(metricsPort),
      .logLevel = "info",
  };
  const auto started = std::chrono::steady_clock::now();
  auto proxy = test::startProxy(dir, relay.yaml());
  const std::string reason = "Connection to " + host + " failed: connection refused";
  ASSERT_TRUE(proxy->waitForOutput(reason)) << proxy->output();
  ASSERT_TRUE(proxy->waitForOutput(reason + " (", 15s)) << proxy->output();
  const long long attempts = test::metricSample(metricsPort, "orlim_radar_link_attempts_total");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 10 * seconds + 1) << "in " << seconds << " s";

  const std::string t = "Trying to connect to " + host;
  const std::string f = "level=warning msg=\"Connection failed\"";
  const std::string r = "level=warning msg=\"" + reason + "\"";
  EXPECT_TRUE(inOrder(proxy->output(), {t, f, r, t + " (", "Connection failed (", reason + " ("}))
      << proxy->output();
  EXPECT_EQ(proxy->countOutput(r), 1) << proxy->output();
  EXPECT_LE(proxy->countOutput(reason), 3) << proxy->output();
  EXPECT_TRUE(proxy->running());
}

// A radar that takes the link and ends it at once, with no pause configured:
// it too is tried at most ten times a second.
TEST(RadarLink, LinksLostAtOnceAreRetriedAtMostTenTimesASecond) {
  test::TempDir dir;
  test::Listener radar;
  auto proxy = test::startProxy(dir, config(radar.address(), "0", "info"));
  net::Socket first = radar.accept();
  ASSERT_TRUE(first) << proxy->output();
  first.close();
  const auto started = std::chrono::steady_clock::now();
  int accepted = 0;
  while (std::chrono::steady_clock::now() - started < 1s) {
    net::Socket link = radar.accept(100ms);
    if (link) ++accepted;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(accepted, 1);
  EXPECT_LE(accepted, 10 * seconds + 1) << "in " << seconds << " s";
  EXPECT_TRUE(proxy->running());
}

// Streams that end inside a header or a body, or reset, cost the partial frame
// only: the relay logs it, connects again and reads the next radar's frames.
TEST(RadarLink, BrokenStreamsEndTheLinkOnly) {
  test::TempDir dir;
  test::Listener radar;
  auto proxy = test::startProxy(dir, config(radar.address(), "0", "debug"));
  struct Case {
    std::vector<std::uint8_t> tail;  // sent after one whole frame
    bool reset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{5, 0, 136, 0, 0}, false, "unexpected EOF"},                          // inside a header
      {{100, 0, 136, 0, 0, 0, 0, 0}, false, "EOF"},                          // right after a header
      {{0xFF, 0xFF, 136, 0, 0, 0, 0, 0, 1, 2, 3}, false, "unexpected EOF"},  // inside a body
      {{0xFF, 0xFF, 0xFF}, true, "connection reset by peer"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ++round;
    net::Socket link = radar.accept();
    ASSERT_TRUE(link) << proxy->output();
    ASSERT_TRUE(test::sendFrame(link, test::frame(14, {static_cast<std::uint8_t>(round)})));
    ASSERT_TRUE(proxy->waitForOutput("New signals (GROUND)/14, bytes 9", test::kWait, round));
    ASSERT_TRUE(test::sendAll(link, c.tail));
    if (c.reset) {
      test::resetConnection(link);
    } else {
      link.close();
    }
    EXPECT_TRUE(proxy->waitForOutput("Data recv from radar error: " + c.error + "\""))
        << proxy->output();
  }
  net::Socket link = radar.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(test::sendFrame(link, test::frame(156, test::pattern(65535, 9))));
  EXPECT_TRUE(proxy->waitForOutput("Trace (ANTIDRONE)/156, bytes 65543"));
  EXPECT_EQ(proxy->countOutput("Data recv error unexpected EOF"), 1);  // the one inside a header
  EXPECT_TRUE(proxy->running());
  proxy->signalWhenCaught(SIGTERM);
  EXPECT_EQ(proxy->waitExit(), 0);
}

// The simulator in front of the relay, as `make run` starts them: it listens at
// the configuration's radar address and the relay reads everything it sends.
TEST(RadarLink, RelayReadsTheSimulator) {
  test::TempDir dir;
  const std::string host = test::loopback(test::freePort());
  const std::string yaml = config(host, "100", "debug");
  const auto file = dir.write("config.yaml", yaml);
  Process sim(test::toolPath("orlim-sim"), {"--config", file.string(), "--rate", "0", "--count",
                                            "300", "--types", "136,16", "--size", "100"});
  ASSERT_TRUE(sim.waitForOutput("listening on " + host)) << sim.output();
  auto proxy = test::startProxy(dir, yaml);
  EXPECT_TRUE(proxy->waitForOutput("Trace (GROUND)/136, bytes 108", test::kWait, 150))
      << proxy->output();
  EXPECT_TRUE(proxy->waitForOutput("New signals (ANTIDRONE)/16, bytes 108", test::kWait, 150));
  EXPECT_EQ(sim.waitExit(), 0);
  EXPECT_TRUE(proxy->waitForOutput("Data recv from radar error: EOF"));
  EXPECT_EQ(proxy->countOutput("bytes 108"), 300);
}

}  // namespace
}  // namespace orlim
