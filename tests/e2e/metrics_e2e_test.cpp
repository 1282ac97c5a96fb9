// The metrics endpoint of the real orlim-proxy binary: asked with curl and
// with raw requests, and scraped by a real Prometheus server.

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "http_client.h"
#include "prometheus.h"

namespace orlim {
namespace {

using test::httpRequest;

class MetricsEndToEnd : public ::testing::Test {
 protected:
  test::RelayConfig config() const {
    using test::loopback;
    return {
        .radar = loopback(radarPort),
        .connectTimeout = "100",
        .control = loopback(controlPort),
        .broadcasts = {{{loopback(bcastPort), {"*"}}}},
        .dumpFolder = (dir / "dump").string(),
        .http = loopback(httpPort),
        .metrics = loopback(metricsPort),
        .logLevel = "info",
    };
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(metricsPort) + path;
  }
  std::string name() const {
    return "Metrics server (127.0.0.1:" + std::to_string(metricsPort) + ")";
  }
  // The line of the radar link's state in the exposition that curl gets.
  std::string linkLine() const {
    const auto reply = test::curl({url("/metrics")});
    if (!reply || reply->status != 200) return "";
    const std::size_t at = reply->body.find("\norlim_radar_up ");
    if (at == std::string::npos) return "";
    return reply->body.substr(at + 1, reply->body.find('\n', at + 1) - at - 1);
  }

  // SIGTERM, then the orderly shutdown and exit status 0.
  void shutDown(test::Process& proxy) {
    ASSERT_TRUE(test::eventually([&] { return proxy.catchesSignal(SIGTERM); }));
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.waitExit(), 0) << proxy.output();
  }

  // The fake radar: nothing listens on its port until a test opens it, so
  // that the link is down until then.
  net::Socket listenAsRadar() const {
    net::Result<net::Socket> listener = net::listenTcp(test::loopback(radarPort));
    EXPECT_TRUE(listener.value.valid()) << listener.error;
    return std::move(listener.value);
  }

  test::TempDir dir;
  int radarPort = test::freePort();
  int controlPort = test::freePort();
  int bcastPort = test::freePort();
  int httpPort = test::freePort();
  int metricsPort = test::freePort();
};

TEST_F(MetricsEndToEnd, MetricsFollowsTheRadarLinkAndOtherPathsAreNotFound) {
  auto proxy = test::startProxy(dir, config().yaml());
  ASSERT_TRUE(proxy->waitForOutput("Starting " + name())) << proxy->output();
  test::connectWithRetry(metricsPort);

  const auto reply = test::curl({url("/metrics")});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(reply->body.find("# HELP orlim_radar_up "), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("# TYPE orlim_radar_up gauge\n"), std::string::npos) << reply->body;
  EXPECT_EQ(linkLine(), "orlim_radar_up 0");  // nothing listens for the radar yet
  // The format's own checker takes the exposition without a complaint.
  const auto exposition = dir.write("exposition.txt", reply->body);
  test::Process promtool("/bin/sh", {"-c", "exec promtool check metrics < " + exposition.string()});
  EXPECT_EQ(promtool.waitExit(), 0) << promtool.output();
  EXPECT_EQ(promtool.output(), "") << reply->body;

  net::Socket listener = listenAsRadar();
  net::Socket link = test::acceptWithin(listener);
  ASSERT_TRUE(link.valid());
  EXPECT_TRUE(test::eventually([&] { return linkLine() == "orlim_radar_up 1"; }));
  link = net::Socket();  // the radar hangs up and listens no more
  listener = net::Socket();
  EXPECT_TRUE(test::eventually([&] { return linkLine() == "orlim_radar_up 0"; }));

  const auto head = test::curl({"-I", url("/metrics")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* path : {"/", "/info", "/version", "/metrics/x"}) {
    const auto missing = test::curl({url(path)});
    ASSERT_TRUE(missing) << path;
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(missing->body, "404 page not found\n") << path;
  }
  // The status service goes on as before, on its own port.
  const auto version = test::curl({"http://127.0.0.1:" + std::to_string(httpPort) + "/version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);

  shutDown(*proxy);
  const std::string out = proxy->output();
  EXPECT_NE(out.find("Stopping " + name()), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped " + name()), std::string::npos) << out;
  EXPECT_EQ(out.find("ListenAndServe()"), std::string::npos) << out;
}

TEST_F(MetricsEndToEnd, WithoutTheKeyThereIsNoEndpoint) {
  for (const char* value : {"", "\"\""}) {
    SCOPED_TRACE(value);
    test::RelayConfig c = config();
    c.metrics = value;
    const net::Socket listener = listenAsRadar();
    auto proxy = test::startProxy(dir, c.yaml());
    ASSERT_TRUE(test::connectWithRetry(httpPort).valid());
    ASSERT_TRUE(test::acceptWithin(listener).valid());  // the relay is up and linked
    EXPECT_FALSE(test::connectOnce(metricsPort).valid());
    shutDown(*proxy);
    EXPECT_EQ(proxy->output().find("Metrics server"), std::string::npos) << proxy->output();
  }
}

TEST_F(MetricsEndToEnd, AMetricsAddressInUseLeavesTheRelayRunning) {
  test::Listener taken;
  metricsPort = taken.port();
  auto proxy = test::startProxy(dir, config().yaml());
  ASSERT_TRUE(proxy->waitForOutput("ListenAndServe(): listen tcp 127.0.0.1:" +
                                   std::to_string(metricsPort) + ": address already in use"))
      << proxy->output();
  const auto version = test::curl({"http://127.0.0.1:" + std::to_string(httpPort) + "/version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  shutDown(*proxy);
}

// A real scraper: Prometheus scrapes the relay every second, and its query
// API gives back the radar link's state and the frames counted by type.
TEST_F(MetricsEndToEnd, PrometheusScrapesTheLinkAndTheFramesFromTheRadar) {
  auto proxy = test::startProxy(dir, config().yaml());
  ASSERT_TRUE(proxy->waitForOutput("Starting " + name())) << proxy->output();
  test::Prometheus prometheus(test::loopback(metricsPort));
  // Scraped while the link is down...
  ASSERT_TRUE(prometheus.waitForValue("up{job=\"orlim\"}", "1")) << prometheus.output();
  ASSERT_TRUE(prometheus.waitForValue("orlim_radar_up", "0")) << prometheus.output();
  // ... and again once it is up.
  const net::Socket listener = listenAsRadar();
  const net::Socket link = test::acceptWithin(listener);
  ASSERT_TRUE(link.valid());
  EXPECT_TRUE(prometheus.waitForValue("orlim_radar_up", "1")) << prometheus.output();

  // 300 frames of type 136 and 25 of type 16, in several writes.
  std::vector<TcpMessage> frames;
  for (int i = 0; i < 300; ++i)
    frames.push_back(test::frame(136, test::pattern(100 + i, static_cast<std::uint8_t>(i))));
  for (int i = 0; i < 25; ++i)
    frames.push_back(test::frame(16, test::pattern(10, static_cast<std::uint8_t>(i))));
  for (std::size_t at = 0; at < frames.size(); at += 50) {
    const std::size_t end = std::min(frames.size(), at + 50);
    ASSERT_TRUE(test::sendAll(link, test::streamOf({frames.begin() + at, frames.begin() + end})));
  }
  EXPECT_TRUE(prometheus.waitForValue("sum(orlim_radar_frames_total)", "325"))
      << prometheus.output();
  EXPECT_EQ(prometheus.query("orlim_radar_frames_total{type=\"136\"}"), "300");
  EXPECT_EQ(prometheus.query("orlim_radar_frames_total{type=\"16\"}"), "25");
  // Every frame was also written to the dump file, and none went to the radar.
  EXPECT_TRUE(prometheus.waitForValue("orlim_dump_written_frames_total", "325"))
      << prometheus.output();
  EXPECT_EQ(prometheus.query("orlim_radar_written_frames_total"), "0");
  shutDown(*proxy);
}

}  // namespace
}  // namespace orlim
