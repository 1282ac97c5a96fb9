// The metrics endpoint over real sockets: a real MetricsServer on a free port
// with an exposition given by the test, and real clients (raw requests and curl).
// Its HTTP machinery is the status service's; these tests check that it keeps
// the same limits on its own listener.

#include "status/metricsserver.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "http_client.h"
#include "log_capture.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::httpRequest;

constexpr const char* kExposition = "# TYPE orlim_test_scrapes counter\norlim_test_scrapes_total ";

class MetricsServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stopServer(); }

  // Starts the service at `address` (127.0.0.1 and a free port by default) in
  // a task of its own, as the service runner would. Each rendering counts.
  void startServer(std::string address = "") {
    if (address.empty()) address = "127.0.0.1:" + std::to_string(port);
    server = std::make_unique<MetricsServer>(
        address, [this] { return kExposition + std::to_string(++renders) + "\n"; });
    runner = std::thread([this] {
      server->start();
      returned = true;
    });
  }

  bool stopServer(std::chrono::milliseconds timeout = test::kWait) {
    if (!server) return true;
    if (!stopped) server->stop();
    stopped = true;
    const bool done = test::eventually([&] { return returned.load(); }, timeout);
    if (runner.joinable() && done) runner.join();
    return done;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  test::LogCapture logs;
  int port = test::freePort();
  std::atomic<int> renders{0};
  std::unique_ptr<MetricsServer> server;
  std::thread runner;
  std::atomic<bool> returned{false};
  bool stopped = false;
};

TEST_F(MetricsServerTest, MetricsIsTheExpositionRenderedForEachRequest) {
  startServer();
  test::connectWithRetry(port);
  for (int i = 1; i <= 2; ++i) {
    const auto reply = test::curl({url("/metrics")});
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply->body, kExposition + std::to_string(i) + "\n");
  }
  EXPECT_EQ(server->name(), "Metrics server (127.0.0.1:" + std::to_string(port) + ")");
}

TEST_F(MetricsServerTest, HeadGivesTheHeadAloneAndEveryMethodIsServedAlike) {
  startServer();
  HttpClient client(port);
  const auto head = client.request(httpRequest("HEAD", "/metrics"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(std::string(kExposition).size() + 2));  // "1\n"
  EXPECT_TRUE(head->body.empty());
  // The HEAD reply carried no body: the next reply on the connection is whole.
  for (const char* method : {"GET", "POST", "PUT", "OPTIONS"}) {
    const auto reply =
        client.request(httpRequest(method, "/metrics?name[]=x", "Content-Length: 3\r\n") + "abc");
    ASSERT_TRUE(reply) << method;
    EXPECT_EQ(reply->status, 200) << method;
    EXPECT_TRUE(reply->body.starts_with(kExposition)) << method;
  }
}

TEST_F(MetricsServerTest, OtherPathsGetTheNotFoundReplyAndUncleanOnesARedirect) {
  startServer();
  HttpClient client(port);
  for (const char* target : {"/", "/metrics/", "/metricsx", "/Metrics", "/info", "/version"}) {
    const auto reply = client.request(httpRequest("GET", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404) << target;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(reply->body, "404 page not found\n") << target;
  }
  for (const char* target : {"//metrics", "/x/../metrics", "/%2E/metrics"}) {
    const auto reply = client.request(httpRequest("GET", target));
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 301) << target;
    EXPECT_EQ(reply->header("Location"), "/metrics") << target;
  }
  EXPECT_EQ(renders.load(), 0);  // nothing rendered for a request not answered with it
}

TEST_F(MetricsServerTest, MalformedAndOversizedRequestsGetTheStatusServicesReplies) {
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /met%zzrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {httpRequest("GET", "/metrics", "X-Big: " + std::string(20000, 'h') + "\r\n"), 431},
      {httpRequest("POST", "/metrics", "Content-Length: 1000000\r\n") + std::string(100000, 'b'),
       413},
  };
  startServer();
  for (const Case& c : cases) {
    HttpClient client(port);
    const auto reply = client.request(c.raw);
    ASSERT_TRUE(reply) << c.raw.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.raw.substr(0, 40);
    EXPECT_TRUE(client.closedByServer()) << c.raw.substr(0, 40);
  }
}

TEST_F(MetricsServerTest, SilentConnectionsNeitherHoldNorCrowdOutAScrape) {
  startServer();
  test::connectWithRetry(port);
  HttpClient partial(port);
  ASSERT_TRUE(partial.send("GET /metrics HTTP/1.1\r\nHo"));
  // Far more connections that never send a byte than there are places.
  std::vector<net::Socket> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(test::connectOnce(port));
    ASSERT_TRUE(silent.back().valid()) << i;
  }
  HttpClient fresh(port);
  const auto reply = fresh.request(httpRequest("GET", "/metrics"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(test::closedByPeer(silent.front()));
  // The half-sent header is cut off by the header time, long before the
  // half minute a reply may take.
  EXPECT_TRUE(partial.closedByServer(20s));
}

TEST_F(MetricsServerTest, StopClosesIdleConnectionsAndTheListener) {
  startServer();
  HttpClient idle(port);
  ASSERT_TRUE(idle.request(httpRequest("GET", "/metrics")));
  ASSERT_TRUE(stopServer());
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_FALSE(test::connectOnce(port).valid());
  EXPECT_FALSE(logs.has(log::Level::Error, "ListenAndServe()"));
}

TEST_F(MetricsServerTest, StopBeforeStartKeepsItFromServing) {
  server = std::make_unique<MetricsServer>("127.0.0.1:" + std::to_string(port),
                                           [] { return std::string(); });
  server->stop();
  stopped = true;
  runner = std::thread([this] {
    server->start();
    returned = true;
  });
  EXPECT_TRUE(stopServer());
  EXPECT_FALSE(test::connectOnce(port).valid());
}

TEST_F(MetricsServerTest, FailedListenLogsAndReturns) {
  test::Listener taken;  // the port is in use
  port = taken.port();
  startServer();
  ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
  EXPECT_TRUE(logs.has(log::Level::Error, "ListenAndServe(): listen tcp 127.0.0.1:" +
                                              std::to_string(port) + ": address already in use"));
  EXPECT_TRUE(stopServer());
}

}  // namespace
}  // namespace orlim
